// A collaborator in Chromium on the page velarin-signal serves: it opens the address the host's window
// shows, types the code and password and clicks Join as a person would, and reads what its page saw
// through the page's test hook.

import { openPage, until } from '../browser/harness.mjs';

export async function joinOnPage(context, url, code, password) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await openPage(page, url);
  await until(page, () => window.velarinCollaborator?.state === 'idle', null, 'the page to start');
  // Chromium gathers loopback candidates only once a page may use media.
  await page.evaluate(() => navigator.mediaDevices.getUserMedia({ audio: true }).then(() => true));
  await page.fill('#session-code', code);
  if (password) await page.fill('#session-password', password);
  await page.click('#join-button');
  await until(page, () => window.velarinCollaborator.joined, null, 'the join');
  return page;
}

// What the page has seen so far, in plain numbers and words.
export function seen(page) {
  return page.evaluate(() => {
    const h = window.velarinCollaborator;
    return {
      state: h.state, sentence: h.sentence, clientId: h.clientId, permission: h.permission, isDriver: h.isDriver,
      framesShown: h.framesShown, framesDropped: h.framesDropped, width: h.lastFrameWidth, height: h.lastFrameHeight,
      audioBlocks: h.audioBlocks, audioPlayed: h.audioPlayed, level: h.outputLevel(), inputsSent: h.inputsSent,
      malformed: h.malformed, link: document.getElementById('stats')?.textContent ?? '',
    };
  });
}
