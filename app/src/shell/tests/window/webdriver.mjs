// A small W3C WebDriver client for WebKitGTK's driver, which starts the application itself and drives
// its own view. Every request is bounded in time.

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
    for (let i = 0; i < 100; i++) {
      try {
        await request(driver.base, 'GET', '/status', undefined, 1000);
        return driver;
      } catch {
        await sleep(100);
      }
    }
    child.kill('SIGKILL');
    throw new Error(`WebKitWebDriver did not answer: ${driver.output.join('\n')}`);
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
