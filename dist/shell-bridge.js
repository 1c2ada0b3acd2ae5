// Desktop-shell bridge: inside the desktop shell's web view (recognised by the globals the
// shell injects) it shows the server start/stop block and drives it; in a browser it does
// nothing. No page loads it by default.
(function () {
  'use strict';
  var shell = window.__QUARVELIN_SHELL__;
  var invoke = shell && shell.invoke;
  if (typeof invoke !== 'function') return;

  function byId(id) {
    var root = document.getElementById('quarvelin-root');
    return root ? root.querySelector('#' + id) : null;
  }

  function show(running) {
    var status = byId('server-status');
    var start = byId('btn-start-server');
    var stop = byId('btn-stop-server');
    if (start) start.classList.toggle('disabled', running);
    if (stop) stop.classList.toggle('disabled', !running);
    if (status) {
      status.textContent = running ? 'Server Running' : 'Server Stopped';
      status.className = 'status-indicator ' + (running ? 'running' : 'stopped');
    }
  }

  function refresh() {
    return Promise.resolve()
      .then(function () { return invoke('get_server_status'); })
      .then(function (running) { show(running === true); })
      .catch(function (error) { console.error('Failed to get server status:', error); });
  }

  function wire(id, command, failure) {
    var button = byId(id);
    if (!button) return;
    button.addEventListener('click', function () {
      if (button.classList.contains('disabled')) return;
      Promise.resolve()
        .then(function () { return invoke(command); })
        .catch(function (error) { alert(failure + error); })
        .then(refresh);
    });
  }

  function start() {
    document.body.setAttribute('data-shell', 'true');
    wire('btn-start-server', 'start_server', 'Failed to start server: ');
    wire('btn-stop-server', 'stop_server', 'Failed to stop server: ');
    refresh();
    setInterval(refresh, 5000);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
