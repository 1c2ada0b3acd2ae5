// Test-only page script (QUARVELIN_TEST_PAGE_SCRIPT): mirrors the page to standard output as
// lines "MIRROR <json>": the page text, and for every element with an id its rectangle (CSS
// pixels from the window's top-left corner), text, value, classes and state. A new line follows
// every change of the document, after it settles, and every resize.
(function () {
  'use strict';
  var seq = 0;
  var pending = null;

  function describe(el) {
    var r = el.getBoundingClientRect();
    var style = getComputedStyle(el);
    var text = (el.innerText || el.textContent || '').trim();
    return {
      x: Math.round(r.left * 100) / 100,
      y: Math.round(r.top * 100) / 100,
      w: Math.round(r.width * 100) / 100,
      h: Math.round(r.height * 100) / 100,
      text: text.length > 2000 ? text.slice(0, 2000) : text,
      value: 'value' in el && typeof el.value === 'string' ? el.value : null,
      disabled: el.disabled === true,
      classes: el.className && typeof el.className === 'string' ? el.className : (el.getAttribute('class') || ''),
      visible: style.display !== 'none' && style.visibility !== 'hidden' && r.width > 0 && r.height > 0,
      opacity: style.opacity,
    };
  }

  function snapshot() {
    pending = null;
    var elements = {};
    document.querySelectorAll('[id]').forEach(function (el) { elements[el.id] = describe(el); });
    var body = document.body ? (document.body.innerText || '') : '';
    console.log('MIRROR ' + JSON.stringify({
      seq: ++seq,
      url: location.href,
      title: document.title,
      width: window.innerWidth,
      height: window.innerHeight,
      text: body.length > 20000 ? body.slice(body.length - 20000) : body,
      elements: elements,
    }));
  }

  function schedule() {
    if (pending !== null) clearTimeout(pending);
    pending = setTimeout(snapshot, 60);
  }

  function start() {
    new MutationObserver(schedule).observe(document.documentElement, {
      subtree: true, childList: true, attributes: true, characterData: true,
    });
    window.addEventListener('resize', schedule);
    document.addEventListener('input', schedule, true);
    snapshot();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
