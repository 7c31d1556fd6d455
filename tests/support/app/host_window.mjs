// The application's window as a musician uses it: found by what it shows, clicked, read. Nothing here
// calls the page's bridge; every step is a click or a read of text on the screen. Also pictures of the
// whole window, title bar included, as the desktop shows it.

import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Driver } from './webdriver.mjs';
import { waitUntil, workDir } from './services.mjs';

const XPATH = 'xpath';
const TITLE = 'Velarin Host';

// XPath string literal for any text (titles may hold both kinds of quote).
function literal(text) {
  if (!text.includes("'")) return `'${text}'`;
  return `concat('${text.split("'").join(`', "'", '`)}')`;
}

// Text as read off the screen: each run of spaces and line breaks between the parts is one space.
const words = (text) => text.replace(/\s+/g, ' ').trim();

export class HostWindow {
  // Starts the application through WebKitGTK's driver. `env` must carry SSL_CERT_FILE for a local server.
  static async open(app, env, driverPort) {
    const state = workDir('velarin-host-state-');
    const driver = await Driver.start(driverPort, { ...env, XDG_STATE_HOME: state });
    const win = new HostWindow(driver, join(state, 'velarin-host/logs/velarin-host.log'));
    try {
      await driver.open(app);
      win.pid = Number(execFileSync('pgrep', ['-n', '-f', `${app} --automation`]).toString().trim());
      // Ready once the start-up has listed the windows (or said why not).
      await waitUntil(async () => !(await win.text('#window-list')).startsWith('Loading'), 'the window list', 20000);
    } catch (e) {
      await driver.close();
      throw e;
    }
    return win;
  }

  constructor(driver, logFile) {
    this.driver = driver;
    this.logFile = logFile;
  }

  log() {
    return existsSync(this.logFile) ? readFileSync(this.logFile, 'utf8') : '';
  }

  async text(selector, using) {
    const found = await this.driver.find(selector, using);
    return found ? words(await found.text()) : '';
  }

  async shown(selector, using) {
    const found = await this.driver.find(selector, using);
    return found ? found.displayed() : false;
  }

  async click(selector, using, what = selector) {
    const found = await waitUntil(async () => {
      const e = await this.driver.find(selector, using);
      return e && (await e.displayed()) && (await e.enabled()) ? e : null;
    }, `${what} to be shown`);
    await found.click();
  }

  // Window mode, then the window's own tick box.
  async tickWindow(title) {
    await this.click(`//div[@class='mode-switch']/button[normalize-space()='Windows']`, XPATH, 'the Windows mode');
    await this.click(`//input[@type='checkbox'][@aria-label=${literal(title)}]`, XPATH, `the tick box of ${title}`);
  }

  async setPassword(password) {
    const field = await this.driver.find('#password');
    await field.type(password);
  }

  // Clicks Start Hosting and returns the session code the window shows.
  async startHosting() {
    await this.click('#start-button', undefined, 'Start Hosting');
    await waitUntil(async () => (await this.shown('#stop-button')) || (await this.shown('#error-box')),
      'the start to end', 40000);
    const error = await this.text('#error-box');
    if (error) throw new Error(`the window says: ${error}`);
    return this.text('#session-code');
  }

  // The name in the connection request once it shows.
  async requestName(timeout = 20000) {
    await waitUntil(() => this.shown('#request-popup'), 'the connection request', timeout);
    return this.text('#request-name');
  }

  // One of the request's answers: "Full Control", "Mix Control", "View Only" or "Deny Access".
  // The popup then closes, or shows the next request in line.
  async answer(choice) {
    const name = await this.text('#request-name');
    await this.click(`//div[@id='request-popup']//button[strong[normalize-space()=${literal(choice)}]]`, XPATH,
      `the ${choice} answer`);
    await waitUntil(async () => !(await this.shown('#request-popup')) || (await this.text('#request-name')) !== name,
      'the request to be answered');
  }

  // The collaborator cards as read on screen: name, level line, and whether the Driver badge shows.
  async cards() {
    const cards = await this.driver.findAll('#client-list .client-card');
    return Promise.all(cards.map(async (card) => {
      const [name] = await card.findAll('.client-name');
      const [level] = await card.findAll('.client-level');
      const badges = await card.findAll('.badge');
      return { name: words(await name.text()), level: words(await level.text()), driver: badges.length > 0 };
    }));
  }

  // A button on a collaborator's card: "View Only", "Mix", "Full", "Make Driver" or "Driver".
  async pressOnCard(name, label) {
    await this.click(`//div[contains(@class,'client-card')][.//span[contains(@class,'client-name')]`
      + `[normalize-space()=${literal(name)}]]//button[normalize-space()=${literal(label)}]`, XPATH,
    `${label} on ${name}'s card`);
  }

  async stopHosting() {
    await this.click('#stop-button', undefined, 'Stop Hosting');
    await waitUntil(() => this.shown('#start-button'), 'the idle view');
  }

  // The whole window as the desktop shows it, frame and title bar included, as PNG into `file`.
  async shoot(file) {
    // Two frames drawn after the last change, then a moment for the compositor-less X server to show them.
    await this.driver.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    await sleep(300);
    const id = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(this.pid), '--name',
      `^${TITLE}$`], { timeout: 10000 }).toString().trim().split('\n')[0];
    execFileSync('xdotool', ['windowraise', id], { timeout: 10000 }); // other windows may cover it
    await sleep(200);
    execFileSync('import', ['-frame', '-window', id, file], { timeout: 20000 });
    return file;
  }

  // Ends the driver's session, which closes the window; an application that hangs on the way out is killed.
  async close() {
    await this.driver.close();
    try {
      await waitUntil(() => { try { process.kill(this.pid, 0); return false; } catch { return true; } },
        'the application to exit', 10000);
    } catch {
      process.kill(this.pid, 'SIGKILL');
    }
  }
}
