// What the browser checks share: headless Chromium launched the one safe way, bounded waits on a page,
// and a run that always undoes what it started.

import { chromium } from 'playwright-core';

// Loopback-only WebRTC needs the loopback and mDNS flags; the fake media flags let Chromium gather
// candidates without a device or a prompt. `headed` is for a person watching on a real display; `env`
// replaces the browser's environment; `executable` runs the browser through a wrapper (another network
// namespace).
export async function launchChromium(profileDir, { headed = false, env, executable = '/usr/bin/chromium' } = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: executable,
    headless: !headed,
    env,
    ignoreHTTPSErrors: true,
    args: [...(headed ? [] : ['--headless']), '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required'],
  });
}

// Bounded polling of a condition on a page; on timeout the error shows the page's test hook.
export async function until(page, fn, arg, what, timeout = 15000) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  } catch {
    const hook = await page.evaluate(() => JSON.stringify(window.velarinCollaborator ?? window.hostLog ?? null));
    throw new Error(`timed out waiting for ${what}; page state ${hook}`);
  }
}

// A page load Chromium aborts with ERR_NETWORK_CHANGED is tried again, a few times at most: a change of the
// machine's network is no fault of the page's.
export async function openPage(page, url) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await page.goto(url);
    } catch (e) {
      if (attempt >= 3 || !String(e.message).includes('ERR_NETWORK_CHANGED')) throw e;
      await page.waitForTimeout(200);
    }
  }
}

// Runs `main`, then every cleanup (last added first when added with unshift), and exits with the result.
export async function runChecks(main, cleanups) {
  let failed = false;
  try {
    await main();
  } catch (error) {
    failed = true;
    console.error(error?.stack ?? error);
  } finally {
    for (const cleanup of cleanups) {
      try {
        await cleanup();
      } catch {
        // best effort: the rest still run
      }
    }
  }
  process.exit(failed ? 1 : 0);
}
