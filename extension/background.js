// Keeps the browser's proxy on the tunnel of the key the person connected,
// and only while that tunnel runs. The host keeps the tunnels and the keys;
// this keeps the connected tunnel's fingerprint and label (storage.local),
// and for the exit check the pasted key in memory only (storage.session,
// never written to disk, gone when the browser closes).
//
// Chromium runs this as a service worker (host.js imported below); Firefox
// as a background script, host.js loaded before it by the manifest.
if (typeof importScripts === 'function') importScripts('host.js');

// Firefox chooses a proxy per request; Chromium has one setting, which it
// hands back to whatever was there before when this extension lets go of it,
// is disabled or is removed.
const perRequestProxy = !!(extensionApi.proxy && extensionApi.proxy.onRequest);
let proxyPort = null;

async function pointProxyAt(port) {
  proxyPort = port;
  if (perRequestProxy) return;
  // SOCKS5 in Chromium always leaves names to the proxy to resolve.
  await chrome.proxy.settings.set({
    scope: 'regular',
    value: {
      mode: 'fixed_servers',
      rules: {singleProxy: {scheme: 'socks5', host: '127.0.0.1', port}},
    },
  });
}

async function restoreProxy() {
  proxyPort = null;
  if (perRequestProxy) return;
  await chrome.proxy.settings.clear({scope: 'regular'});
}

function isLoopback(hostname) {
  return hostname === 'localhost' || hostname.endsWith('.localhost') ||
         /^127\./.test(hostname) || hostname === '[::1]';
}

async function remembered() {
  const {tunnel} = await extensionApi.storage.local.get('tunnel');
  return tunnel && typeof tunnel.fingerprint === 'string' && tunnel.fingerprint ? tunnel : null;
}

async function forget() {
  await extensionApi.storage.local.remove('tunnel');
  await extensionApi.storage.session.remove('key');
  await restoreProxy();
}

// Finds the remembered tunnel among the host's live ones and puts the proxy
// on it, or lets go of both when it is gone. One at a time.
let reconciling = null;
function reconcile() {
  reconciling ??= (async () => {
    try {
      const mine = await remembered();
      if (!mine) {
        if (proxyPort !== null) await restoreProxy();
        return {connected: false};
      }
      const status = await askHost({cmd: 'status'});
      const entry = (status.tunnels || []).find((t) => t.fingerprint === mine.fingerprint);
      if (!entry) {
        await forget();
        return {connected: false, notice: 'the tunnel for ' + mine.label + ' is gone'};
      }
      if (entry.port !== proxyPort) await pointProxyAt(entry.port);
      return {connected: true, tunnel: entry};
    } finally {
      reconciling = null;
    }
  })();
  return reconciling;
}

async function connect(key) {
  if (typeof key !== 'string' || key.trim() === '') {
    return {error: 'paste an Embrix access key'};
  }
  const reply = await askHost({cmd: 'start', key});
  if (!reply.ok) return {error: reply.error};
  const previous = await remembered();
  if (previous && previous.fingerprint !== reply.fingerprint) {
    await askHost({cmd: 'stop', fingerprint: previous.fingerprint});
  }
  await extensionApi.storage.local.set(
      {tunnel: {fingerprint: reply.fingerprint, label: reply.label}});
  await extensionApi.storage.session.set({key});
  await pointProxyAt(reply.port);
  return {connected: true, tunnel: reply};
}

async function disconnect() {
  const mine = await remembered();
  // The proxy goes first: nothing may try the tunnel while it stops.
  await restoreProxy();
  if (!mine) return {connected: false};
  const reply = await askHost({cmd: 'stop', fingerprint: mine.fingerprint});
  if (!reply.ok) return {connected: false, error: reply.error};
  await forget();
  return {connected: false};
}

async function checkExit(pastedKey) {
  const {key} = await extensionApi.storage.session.get('key');
  const useKey = pastedKey || key;
  if (!useKey) {
    return {error: 'paste the key again to check the exit: it is not kept once the browser closes',
            needKey: true};
  }
  const reply = await askHost({cmd: 'probe', key: useKey});
  if (!reply.ok) return {error: reply.error};
  return {exit: {ip: reply.ip, loc: reply.loc}};
}

const handlers = {
  state: () => reconcile(),
  connect: (m) => connect(m.key),
  disconnect: () => disconnect(),
  checkExit: (m) => checkExit(m.key),
};

extensionApi.runtime.onMessage.addListener((message, sender, sendResponse) => {
  const handler = message && handlers[message.op];
  if (!handler || sender.id !== extensionApi.runtime.id) return false;
  handler(message).then(sendResponse, (e) => sendResponse({error: (e && e.message) || String(e)}));
  return true;
});

if (perRequestProxy) {
  extensionApi.proxy.onRequest.addListener(async (request) => {
    await ready;
    if (proxyPort === null || isLoopback(new URL(request.url).hostname)) return undefined;
    // proxyDNS: names travel to the server unresolved.
    return {type: 'socks', host: '127.0.0.1', port: proxyPort, proxyDNS: true};
  }, {urls: ['<all_urls>']});
  extensionApi.proxy.onError.addListener(() => reconcile().catch(() => {}));
} else {
  chrome.proxy.onProxyError.addListener(() => reconcile().catch(() => {}));
}

// After a restart the proxy setting may name a port from before; the host
// says where the tunnel is now, or that it is gone.
const ready = reconcile().catch(() => {});
