// Test-only page script (QUARVELIN_TEST_PAGE_SCRIPT): once the window's warning line is there,
// logs "SIGN <json>", the rectangle of its warning sign (the line's first two code units,
// U+26A0 and the emoji selector), in CSS pixels from the window's top-left corner.
(function () {
  'use strict';
  var done = false;

  function look() {
    if (done) return;
    var lines = document.querySelectorAll('.msg-warning');
    for (var i = 0; i < lines.length; i++) {
      var text = lines[i].firstChild;
      if (!text || text.nodeType !== Node.TEXT_NODE || text.data.charAt(0) !== '\u26a0') continue;
      var range = document.createRange();
      range.setStart(text, 0);
      range.setEnd(text, 2);
      var r = range.getBoundingClientRect();
      if (r.width === 0) return;
      done = true;
      console.log('SIGN ' + JSON.stringify({ x: r.left, y: r.top, w: r.width, h: r.height }));
      return;
    }
  }

  function start() {
    new MutationObserver(look).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
    look();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
