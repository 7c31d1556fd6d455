// A small W3C WebDriver client for WebKitGTK's driver, which starts the application itself and drives
// its own view: scripts in the page, and elements found, clicked, typed into and read as a user would.
// Every request is bounded in time.

import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';

async function request(base, method, path, body, timeout = 30000) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeout),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// An element of the page; its actions go through the driver's input, so the page sees real events.
export class Element {
  constructor(driver, id) {
    this.driver = driver;
    this.path = `/session/${driver.session}/element/${id}`;
  }

  async findAll(selector, using = 'css selector') {
    const value = await request(this.driver.base, 'POST', `${this.path}/elements`, { using, value: selector });
    return value.map((ref) => new Element(this.driver, ref[ELEMENT_KEY]));
  }

  click() {
    return request(this.driver.base, 'POST', `${this.path}/click`, {});
  }

  type(text) {
    return request(this.driver.base, 'POST', `${this.path}/value`, { text });
  }

  // The rendered text, as a user reads it (hidden parts left out). The driver's own text command misjudges
  // what is shown inside a scrolling box once the page itself has scrolled, and then returns nothing; the
  // layout's innerText does not.
  text() {
    return this.property('innerText');
  }

  property(name) {
    return request(this.driver.base, 'GET', `${this.path}/property/${name}`);
  }

  displayed() {
    return request(this.driver.base, 'GET', `${this.path}/displayed`);
  }

  enabled() {
    return request(this.driver.base, 'GET', `${this.path}/enabled`);
  }

  selected() {
    return request(this.driver.base, 'GET', `${this.path}/selected`);
  }
}

export class Driver {
  constructor(port, child) {
    this.base = `http://127.0.0.1:${port}`;
    this.child = child;
    this.session = null;
  }

  // Starts WebKitWebDriver on a free-enough port and waits until it answers.
  static async start(port, env) {
    const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const driver = new Driver(port, child);
    driver.output = [];
    const keep = (d) => driver.output.push(...String(d).split('\n').filter(Boolean));
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    // Generous for a loaded machine; a driver that exits (its port taken, say) is reported at once.
    for (let i = 0; i < 200; i++) {
      if (child.exitCode !== null) break;
      try {
        await request(driver.base, 'GET', '/status', undefined, 1000);
        return driver;
      } catch {
        await sleep(100);
      }
    }
    child.kill('SIGKILL');
    throw new Error(`WebKitWebDriver did not answer${child.exitCode !== null ? ` (it exited with ${child.exitCode})` : ''}: ${driver.output.join('\n')}`);
  }

  async open(binary) {
    const value = await request(this.base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    }, 60000);
    this.session = value.sessionId;
    return value;
  }

  // Runs `script` (a function body) in the page; it may return a promise.
  async run(script, ...args) {
    return request(this.base, 'POST', `/session/${this.session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
               Promise.resolve().then(() => (async (...a) => { ${script} })(...Array.from(arguments).slice(0, -1)))
                 .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e) }));`,
      args,
    });
  }

  // The first element matching a CSS selector, or an XPath expression when `using` says so; null when none.
  async find(selector, using = 'css selector') {
    const found = await this.findAll(selector, using);
    return found[0] ?? null;
  }

  async findAll(selector, using = 'css selector') {
    const value = await request(this.base, 'POST', `/session/${this.session}/elements`, { using, value: selector });
    return value.map((ref) => new Element(this, ref[ELEMENT_KEY]));
  }

  async url() {
    return request(this.base, 'GET', `/session/${this.session}/url`);
  }

  async close() {
    if (this.session) {
      await request(this.base, 'DELETE', `/session/${this.session}`, undefined, 10000).catch(() => {});
      this.session = null;
    }
    this.child.kill('SIGTERM');
  }
}
