// Chromium's side of the browser test (road.js holds the road itself): the
// proxy is one browser-wide setting.
importScripts('road.js');

const chromiumProxy = {
  set: (port) => chrome.proxy.settings.set({
    scope: 'regular',
    value: {
      mode: 'fixed_servers',
      rules: {
        singleProxy: {scheme: 'socks5', host: '127.0.0.1', port},
        // Without "<-loopback>" the browser never proxies loopback names.
        bypassList: ['<-loopback>'],
      },
    },
  }),
  clear: () => chrome.proxy.settings.clear({scope: 'regular'}),
};

// Runs once per profile: the test gives the browser a fresh one each time.
chrome.runtime.onInstalled.addListener(() => {
  runRoad(chromiumProxy).catch((e) => console.error('browser test worker:', e));
});
