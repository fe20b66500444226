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
import puppeteer from 'puppeteer-core';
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
  await page.setViewport({width: 348, height: 260});
  if (config.engine === 'firefox') {
    // Firefox moves the page into the extension's process, and the driver
    // never hears that this navigation ended; the page says when it is there.
    page.goto(config.popupUrl).catch(() => {});
    await page.waitForFunction(
        () => document.title === 'Embrix' && document.readyState === 'complete',
        {timeout: kStepTimeoutMs, polling: 100});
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
    };
  });
}

async function click(page, id) {
  await page.click('#' + id);
  // The click's step holds its button until it is done.
  await page.waitForFunction((b) => !document.getElementById(b).disabled,
                             {timeout: kStepTimeoutMs, polling: 100}, id);
  await settled(page);
}

async function run(browser, seen) {
  seen.before = await load(browser, config.pageUrl);
  const popup = await openPopup(browser);
  seen.opened = await read(popup);

  await popup.type('#key', config.badKey);
  await click(popup, 'connect');
  seen.refused = await read(popup);
  await popup.$eval('#key', (k) => { k.value = ''; });

  await popup.type('#key', config.key);
  await click(popup, 'connect');
  seen.connected = await read(popup);
  seen.keyLeftInPopup = await popup.$eval('#key', (k) => k.value);
  await popup.screenshot({path: config.screenshot, fullPage: true});

  seen.page = await load(browser, config.pageUrl);

  // A fresh popup finds the tunnel by asking the host.
  await popup.close();
  const again = await openPopup(browser);
  seen.reopened = await read(again);

  await click(again, 'disconnect');
  seen.disconnected = await read(again);
  seen.after = await load(browser, config.pageUrl);
}

const seen = {};
let browser;
try {
  browser = await launch();
  await run(browser, seen);
} catch (e) {
  seen.failure = String((e && e.stack) || e);
} finally {
  if (browser) await browser.close().catch(() => {});
}
process.stdout.write(JSON.stringify(seen) + '\n');
