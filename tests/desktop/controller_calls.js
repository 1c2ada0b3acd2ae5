// Test page script for the desktop program's suite: once the page has the bridge, asks the
// controller what the window asks and opens the donation link, and logs each answer as one
// console line "CALL <name> <ok|err> <json>".
(async () => {
  const shell = window.__QUARVELIN_SHELL__;
  const call = async (name, args) => {
    try {
      console.log(`CALL ${name} ok ${JSON.stringify(await shell.invoke(name, args))}`);
    } catch (e) {
      console.log(`CALL ${name} err ${JSON.stringify(e)}`);
    }
  };
  if (!shell) return console.log('CALL bridge err "missing"');
  await call('get_button_config', {});
  await call('get_server_status', {});
  await call('get_network_info', {});
  await call('open_url', { url: 'file:///etc/passwd' });
  await call('open_url', { url: 'https://donate.halvenrook.example/Donate' });
  await call('start', {});
  console.log('CALL done ok null');
})();
