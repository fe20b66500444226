// Drives embrix-host the way the real extension does: start a tunnel over
// native messaging, point the browser's proxy at its SOCKS5 port, load a page,
// ask for status, stop. Everything seen goes into one report, posted to the
// test's server once the proxy is cleared again.
//
// config.json (written by the test next to this file):
//   key        access key of the test's Shadowsocks server
//   pageUrl    a page whose host name only the Shadowsocks server can resolve
//   reportUrl  where the report is posted (an address the browser reaches directly)

const kHostName = 'embrix.host';
const kReplyTimeoutMs = 45000;
const kFetchTimeoutMs = 15000;

// One reply per request, in order, so a queue of waiters matches them up.
function openHost() {
  const port = chrome.runtime.connectNative(kHostName);
  const waiting = [];
  let closedWith = null;
  port.onMessage.addListener((reply) => {
    const next = waiting.shift();
    if (next) next.resolve(reply);
  });
  port.onDisconnect.addListener(() => {
    closedWith = (chrome.runtime.lastError && chrome.runtime.lastError.message) ||
        'native port closed';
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

function setProxy(port) {
  return chrome.proxy.settings.set({
    scope: 'regular',
    value: {
      mode: 'fixed_servers',
      rules: {
        singleProxy: {scheme: 'socks5', host: '127.0.0.1', port},
        // Without "<-loopback>" the browser never proxies loopback names.
        bypassList: ['<-loopback>'],
      },
    },
  });
}

function clearProxy() {
  return chrome.proxy.settings.clear({scope: 'regular'});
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

async function run(config, report) {
  // Before any tunnel: the page must be out of the browser's own reach.
  report.direct = await load(config.pageUrl);
  const host = openHost();
  report.start = await host.ask({cmd: 'start', key: config.key});
  if (!report.start.ok) throw new Error('start failed: ' + report.start.error);
  await setProxy(report.start.port);
  report.page = await load(config.pageUrl);
  report.status = await host.ask({cmd: 'status'});
  report.stop = await host.ask({cmd: 'stop', fingerprint: report.start.fingerprint});
  // The proxy still points at the stopped daemon's port.
  report.afterStop = await load(config.pageUrl);
  await clearProxy();
  // Left running on purpose: the browser closes with a live tunnel.
  report.restart = await host.ask({cmd: 'start', key: config.key});
}

async function main() {
  const config = await (await fetch(chrome.runtime.getURL('config.json'))).json();
  const report = {};
  try {
    await run(config, report);
  } catch (e) {
    report.error = String(e);
    await clearProxy().catch(() => {});
  }
  await fetch(config.reportUrl, {method: 'POST', body: JSON.stringify(report)});
}

// Runs once per profile: the test gives the browser a fresh one each time.
chrome.runtime.onInstalled.addListener(() => {
  main().catch((e) => console.error('browser test worker:', e));
});
