// The road both test extensions drive, the way the real extension does: start
// a tunnel over native messaging, point the browser's proxy at its SOCKS5
// port, load a page, ask for status, stop. Everything seen goes into one
// report, posted to the test's server once the proxy is cleared again.
//
// config.json (written by the test next to this file):
//   key        access key of the test's Shadowsocks server
//   pageUrl    a page whose host name only the Shadowsocks server can resolve
//   reportUrl  where the report is posted (an address the browser reaches directly)
//
// Each browser's own script calls runRoad with its way of setting the proxy:
//   {set(port, pageUrl), clear()}, both returning promises.

const kHostName = 'embrix.host';
const kReplyTimeoutMs = 45000;
const kFetchTimeoutMs = 15000;
// Firefox names its extension API "browser", Chromium "chrome".
const extensionApi = globalThis.browser ?? globalThis.chrome;

// One reply per request, in order, so a queue of waiters matches them up.
function openHost() {
  const port = extensionApi.runtime.connectNative(kHostName);
  const waiting = [];
  let closedWith = null;
  port.onMessage.addListener((reply) => {
    const next = waiting.shift();
    if (next) next.resolve(reply);
  });
  port.onDisconnect.addListener((p) => {
    // Firefox puts the reason on the port, Chromium in runtime.lastError.
    const reason = (p && p.error) || extensionApi.runtime.lastError;
    closedWith = (reason && reason.message) || 'native port closed';
    while (waiting.length) waiting.shift().reject(new Error(closedWith));
  });
  const ask = (request) => new Promise((resolve, reject) => {
    if (closedWith) return reject(new Error(closedWith));
    const timer = setTimeout(() => reject(new Error('no reply to ' + request.cmd)),
                             kReplyTimeoutMs);
    waiting.push({
      resolve: (r) => { clearTimeout(timer); resolve(r); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    port.postMessage(request);
  });
  return {ask, close: () => port.disconnect()};
}

// Never throws: a failed load is a result the test looks at.
async function load(url) {
  try {
    const response = await fetch(url, {
      cache: 'no-store',
      signal: AbortSignal.timeout(kFetchTimeoutMs),
    });
    return {ok: response.ok, status: response.status, body: await response.text()};
  } catch (e) {
    return {ok: false, error: String(e)};
  }
}

async function run(config, report, proxy) {
  // Before any tunnel: the page must be out of the browser's own reach.
  report.direct = await load(config.pageUrl);
  const host = openHost();
  report.start = await host.ask({cmd: 'start', key: config.key});
  if (!report.start.ok) throw new Error('start failed: ' + report.start.error);
  await proxy.set(report.start.port, config.pageUrl);
  report.page = await load(config.pageUrl);
  report.status = await host.ask({cmd: 'status'});
  report.stop = await host.ask({cmd: 'stop', fingerprint: report.start.fingerprint});
  // The proxy still points at the stopped daemon's port.
  report.afterStop = await load(config.pageUrl);
  await proxy.clear();
  // Left running on purpose: the browser closes with a live tunnel.
  report.restart = await host.ask({cmd: 'start', key: config.key});
}

async function runRoad(proxy) {
  const config = await (await fetch(extensionApi.runtime.getURL('config.json'))).json();
  const report = {};
  try {
    await run(config, report, proxy);
  } catch (e) {
    report.error = String(e);
    await proxy.clear().catch(() => {});
  }
  await fetch(config.reportUrl, {method: 'POST', body: JSON.stringify(report)});
}
