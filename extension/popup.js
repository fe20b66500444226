// The popup only shows and asks; background.js owns the proxy and talks to
// the host, so closing the popup in the middle of a step loses nothing.

const $ = (id) => document.getElementById(id);
const api = globalThis.browser ?? globalThis.chrome;

function ask(message) {
  return api.runtime.sendMessage(message).then(
      (reply) => reply || {error: 'the extension did not answer'},
      (e) => ({error: (e && e.message) || String(e)}));
}

function show(id, visible) {
  $(id).hidden = !visible;
}

function showError(text) {
  $('error').textContent = text || '';
  show('error', !!text);
}

function render(state) {
  const connected = !!(state && state.connected);
  show('connect-view', !connected);
  show('tunnel-view', connected);
  $('state').textContent = connected ? 'Connected' : 'Not connected';
  $('state').classList.toggle('on', connected);
  if (connected) {
    const t = state.tunnel;
    $('label').textContent = t.label;
    $('server').textContent = t.serverHost || '—';
    $('port').textContent = String(t.port);
    const health = t.health || 'unknown';
    $('health').textContent = health === 'failing' && t.healthReason ?
        'failing: ' + t.healthReason : health;
  } else {
    show('exit', false);
    show('probe-key', false);
  }
  $('notice').textContent = (state && state.notice) || '';
  show('notice', !!(state && state.notice));
  showError(state && state.error);
}

// Runs one step with its button held down, so a second click cannot start
// a second one.
async function step(button, busyText, run) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = busyText;
  showError('');
  try {
    await run();
  } finally {
    button.disabled = false;
    button.textContent = label;
  }
}

$('connect').addEventListener('click', () => step($('connect'), 'Connecting…', async () => {
  const reply = await ask({op: 'connect', key: $('key').value});
  if (reply.connected) $('key').value = '';
  render(reply);
}));

$('disconnect').addEventListener('click', () => step($('disconnect'), 'Disconnecting…', async () => {
  render(await ask({op: 'disconnect'}));
}));

$('check-exit').addEventListener('click', () => step($('check-exit'), 'Checking…', async () => {
  const reply = await ask({op: 'checkExit', key: $('probe-key').value.trim()});
  if (reply.exit) {
    $('exit-ip').textContent = reply.exit.ip;
    $('exit-loc').textContent = reply.exit.loc || 'unknown';
    show('exit', true);
    show('probe-key', false);
    $('probe-key').value = '';
  } else {
    show('probe-key', !!reply.needKey);
  }
  showError(reply.error);
}));

ask({op: 'state'}).then(render);
