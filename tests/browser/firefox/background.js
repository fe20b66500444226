// Firefox's side of the browser test (road.js holds the road itself): the
// proxy is chosen per request, and only the page's own host goes through the
// tunnel, so the report still reaches the test's server directly.

let tunnelPort = null;
let tunnelHost = null;

browser.proxy.onRequest.addListener((request) => {
  if (tunnelPort === null || new URL(request.url).hostname !== tunnelHost) {
    return {type: 'direct'};
  }
  // proxyDNS: the name travels to the tunnel unresolved.
  return {type: 'socks', host: '127.0.0.1', port: tunnelPort, proxyDNS: true};
}, {urls: ['<all_urls>']});

browser.proxy.onError.addListener((e) => console.error('browser test proxy:', e.message));

const firefoxProxy = {
  set: async (port, pageUrl) => {
    tunnelHost = new URL(pageUrl).hostname;
    tunnelPort = port;
  },
  clear: async () => {
    tunnelPort = null;
  },
};

// The test starts the browser with a fresh profile, so this runs once.
runRoad(firefoxProxy).catch((e) => console.error('browser test background:', e));
