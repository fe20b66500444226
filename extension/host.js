// The Embrix host's native protocol as this extension speaks it
// (docs/protocol.md). Each request gets a connection of its own: the host
// answers one request at a time per connection, so a slow start never holds up
// a status asked for meanwhile, and no connection outlives its request.

const kHostName = 'embrix.host';
// Longer than the host's slowest command (a start: about 31 s).
const kReplyTimeoutMs = 45000;
// Firefox names its extension API "browser", Chromium "chrome".
const extensionApi = globalThis.browser ?? globalThis.chrome;

// The browser's words when the host cannot be started say nothing about what
// to do; this says it, and keeps the browser's words.
function hostUnavailable(error) {
  const why = (error && error.message) || String(error);
  return 'cannot reach the Embrix host (' + why + '); install it and run ' +
         'install-native-host --extension';
}

// Gives the host's reply, {ok: true, ...} or {ok: false, error}; throws only
// when no reply came.
async function askHost(request) {
  // A stop without a fingerprint stops every tunnel on this computer.
  if (request.cmd === 'stop' &&
      (typeof request.fingerprint !== 'string' || request.fingerprint === '')) {
    throw new Error('refusing to stop without a fingerprint');
  }
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(
        'the Embrix host did not answer "' + request.cmd + '" within ' +
        kReplyTimeoutMs / 1000 + ' s')), kReplyTimeoutMs);
  });
  let reply;
  try {
    reply = await Promise.race(
        [extensionApi.runtime.sendNativeMessage(kHostName, request), timeout]);
  } catch (e) {
    if (String(e && e.message).startsWith('the Embrix host did not answer')) throw e;
    throw new Error(hostUnavailable(e));
  } finally {
    clearTimeout(timer);
  }
  if (!reply || typeof reply.ok !== 'boolean') {
    throw new Error('the Embrix host sent no reply');
  }
  return reply;
}
