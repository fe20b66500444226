// Uses the Embrix extension's popup as a person would, in Debian's Chromium
// or Firefox ESR, and prints what it saw as one JSON line. The browser test
// (tests/integration/browser_e2e_test.cpp) prepares everything first: the
// host registered under a temporary HOME, ss-server, the page server.
//
//   node popup.mjs <config.json>
//
// config.json:
//   engine          "chromium" or "firefox"
//   executable      the browser program
//   extensionDir    the extension to load (extension/ of the checkout)
//   popupUrl        the popup's address once loaded (the test knows the IDs)
//   userDataDir     the profile (Chromium reads its NativeMessagingHosts there)
//   firefoxPrefs    Firefox: preferences for the fresh profile
//   chromiumArgs    Chromium: extra command-line switches
//   badKey          text the host refuses, to see its error in the popup
//   key             the access key to connect with
//   pageUrl         a page whose name only the Shadowsocks server resolves
//   screenshot      where to save the connected popup
//   hostBinary      embrix-host, to stop the tunnels behind the extension's back
//   checkExit       true to click "Check exit" (only where no probe can leave
//                   the machine)
import puppeteer from 'puppeteer-core';
import {spawnSync} from 'node:child_process';
import {readFileSync} from 'node:fs';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const kStepTimeoutMs = 60000;
const kPageTimeoutMs = 15000;

async function launch() {
  if (config.engine === 'firefox') {
    const browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: config.executable,
      headless: true,
      userDataDir: config.userDataDir,
      extraPrefsFirefox: config.firefoxPrefs,
      // Without it the driver may not open a moz-extension: page.
      args: ['--remote-allow-system-access'],
      protocolTimeout: kStepTimeoutMs * 2,
    });
    await browser.installExtension(config.extensionDir);
    return browser;
  }
  return puppeteer.launch({
    executablePath: config.executable,
    headless: true,
    userDataDir: config.userDataDir,
    // Loading an extension by path needs the pipe, not a debugging port.
    pipe: true,
    enableExtensions: [config.extensionDir],
    args: config.chromiumArgs,
    protocolTimeout: kStepTimeoutMs * 2,
  });
}

// Never throws: a page that does not load is a result.
async function load(browser, url) {
  const page = await browser.newPage();
  try {
    const response = await page.goto(url, {timeout: kPageTimeoutMs, waitUntil: 'load'});
    const text = await page.evaluate(() => document.body ? document.body.innerText : '');
    return {ok: !!response && response.ok(), text};
  } catch (e) {
    return {ok: false, text: String(e.message || e)};
  } finally {
    await page.close().catch(() => {});
  }
}

async function openPopup(browser) {
  const page = await browser.newPage();
  await page.setViewport({width: 348, height: 200});
  if (config.engine === 'firefox') {
    // Firefox moves the page into the extension's process, and the driver
    // never hears that this navigation ended; the page says when it is there.
    // Asking while the page changes processes may fail; it is asked again.
    page.goto(config.popupUrl).catch(() => {});
    const deadline = Date.now() + kStepTimeoutMs;
    while (!await page.evaluate(
        () => document.title === 'Embrix' && document.readyState === 'complete')
               .catch(() => false)) {
      if (Date.now() > deadline) throw new Error('the popup did not open: ' + config.popupUrl);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  } else {
    await page.goto(config.popupUrl);
  }
  await settled(page);
  return page;
}

// The popup has finished a step once one of its views, or an error, shows.
async function settled(page) {
  await page.waitForFunction(() => {
    const shown = (id) => !document.getElementById(id).hidden;
    const busy = [...document.querySelectorAll('button')].some((b) => b.disabled);
    return !busy && (shown('connect-view') || shown('tunnel-view') || shown('error'));
  }, {timeout: kStepTimeoutMs, polling: 100});
}

async function read(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const shown = (id) => !document.getElementById(id).hidden;
    return {
      state: text('state'),
      connected: shown('tunnel-view'),
      label: text('label'),
      server: text('server'),
      port: text('port'),
      health: text('health'),
      error: shown('error') ? text('error') : '',
      notice: shown('notice') ? text('notice') : '',
      exitShown: shown('exit'),
    };
  });
}

// Who holds Chromium's proxy setting now; Firefox's proxy is chosen per
// request and has no setting to read.
async function proxyControl(page) {
  if (config.engine !== 'chromium') return null;
  return page.evaluate(async () => (await chrome.proxy.settings.get({})).levelOfControl);
}

// Every tunnel stopped by another host, as another browser or a person could.
function stopEveryTunnel() {
  const json = Buffer.from('{"cmd":"stop"}');
  const length = Buffer.alloc(4);
  length.writeUInt32LE(json.length);
  const run = spawnSync(config.hostBinary, [], {input: Buffer.concat([length, json]),
                                                timeout: kStepTimeoutMs});
  return run.status === 0 && run.stdout.subarray(4).toString().includes('"running":false');
}

async function connectWith(page, key) {
  await page.$eval('#key', (k) => { k.value = ''; });
  await page.type('#key', key);
  await click(page, 'connect');
}

async function click(page, id) {
  await page.click('#' + id);
  // The click's step holds its button until it is done.
  await page.waitForFunction((b) => !document.getElementById(b).disabled,
                             {timeout: kStepTimeoutMs, polling: 100}, id);
  await settled(page);
}

async function run(seen) {
  seen.before = await load(browser, config.pageUrl);
  const popup = await openPopup(browser);
  seen.opened = await read(popup);

  await connectWith(popup, config.badKey);
  seen.refused = await read(popup);

  await connectWith(popup, config.key);
  seen.connected = await read(popup);
  seen.connected.proxy = await proxyControl(popup);
  seen.keyLeftInPopup = await popup.$eval('#key', (k) => k.value);
  await popup.screenshot({path: config.screenshot, fullPage: true});

  seen.page = await load(browser, config.pageUrl);

  if (config.checkExit) {
    // Only loopback is reachable: the host's probe fails, in its own words.
    await click(popup, 'check-exit');
    seen.exit = await read(popup);
  }

  // A fresh popup finds the tunnel by asking the host.
  await popup.close();
  const again = await openPopup(browser);
  seen.reopened = await read(again);

  await click(again, 'disconnect');
  seen.disconnected = await read(again);
  seen.disconnected.proxy = await proxyControl(again);
  seen.after = await load(browser, config.pageUrl);

  // Connected once more, the tunnel is stopped elsewhere: the next look at
  // the popup says so and the proxy is let go.
  await connectWith(again, config.key);
  seen.reconnected = await read(again);
  await again.close();
  seen.stoppedElsewhere = stopEveryTunnel();
  const third = await openPopup(browser);
  seen.gone = await read(third);
  seen.gone.proxy = await proxyControl(third);

  // A Chromium profile keeps the extension across a restart (Firefox drops
  // an add-on installed for the session): the restarted browser finds the
  // tunnel again through the host.
  if (config.engine !== 'chromium') return;
  await connectWith(third, config.key);
  seen.beforeRestart = await read(third);
  await browser.close();
  browser = await launch();
  const restarted = await openPopup(browser);
  seen.restarted = await read(restarted);
  seen.restarted.proxy = await proxyControl(restarted);
  seen.restartedPage = await load(browser, config.pageUrl);
  // The pasted key lived in memory only, so the exit check asks for it.
  await click(restarted, 'check-exit');
  seen.restartedExit = await read(restarted);
  seen.restartedExit.keyBoxShown = await restarted.$eval('#probe-key', (k) => !k.hidden);
  await click(restarted, 'disconnect');
  seen.restartedDisconnected = await read(restarted);
}

const seen = {engine: config.engine};
let browser;
try {
  browser = await launch();
  await run(seen);
} catch (e) {
  seen.failure = String((e && e.stack) || e);
} finally {
  if (browser) await browser.close().catch(() => {});
}
process.stdout.write(JSON.stringify(seen) + '\n');
