// Test-only page script for the acceptance suite, run after the page mirror (mirror.js): the
// things the mirror does not carry, as console lines.
//   LINE <json>    each console line as it appears: {text, level, at: ms since the page's start,
//                  ready: ms from the page's start to its parsed document}
//   LAYOUT <json>  after each line and each resize: the last copy chip (rectangle, address),
//                  what the narrow and low layouts hide, the heading and console font sizes
(function () {
  'use strict';
  var pending = null;

  function chip(el) {
    if (!el) return null;
    var r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height, copy: el.getAttribute('data-copy') };
  }

  // When the document was parsed, on the same clock: the page's module script has just run.
  function ready() {
    var t = performance.timing;
    return t.domContentLoadedEventStart ? t.domContentLoadedEventStart - t.navigationStart : null;
  }

  function shown(el) {
    return !!el && getComputedStyle(el).display !== 'none';
  }

  function layout() {
    pending = null;
    var chips = document.querySelectorAll('.copy-trigger');
    var header = document.querySelector('header');
    var consoleEl = document.getElementById('console');
    console.log('LAYOUT ' + JSON.stringify({
      width: window.innerWidth,
      height: window.innerHeight,
      chip: chip(chips[chips.length - 1]),
      header: shown(header),
      prefix: shown(document.querySelector('#console .prefix')),
      h1Font: parseFloat(getComputedStyle(header.querySelector('h1')).fontSize),
      consoleFont: parseFloat(consoleEl.style.fontSize),
    }));
  }

  // In a frame after the page's own, which scrolls the console to its newest line.
  function schedule() {
    if (pending !== null) clearTimeout(pending);
    pending = setTimeout(function () { requestAnimationFrame(layout); }, 100);
  }

  function start() {
    new MutationObserver(function (records) {
      records.forEach(function (record) {
        record.addedNodes.forEach(function (node) {
          var msg = node.querySelector && node.querySelector('[class^="msg-"]');
          if (msg) {
            console.log('LINE ' + JSON.stringify({
              text: msg.textContent, level: msg.className.slice(4), at: Math.round(performance.now()),
              ready: ready(),
            }));
          }
        });
      });
      schedule();
    }).observe(document.getElementById('console'), { childList: true });
    window.addEventListener('resize', schedule);
    schedule();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
