// The signaling server a musician names without rebuilding, as the window shows it: a settings file that
// points at a server of their own is used, and an unusable value is said in the window and the log and
// never replaced by the built-in server.
//   node --test endpoint_setting.test.mjs   (env: VELARIN_APP, VELARIN_SIGNAL, VELARIN_XCLIENT, VELARIN_OUT;
//                                            under scripts/with-services)

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { HostWindow } from '../../../../../tests/support/app/host_window.mjs';
import {
  makeCerts, startProcess, startSignal, stopAll, workDir,
} from '../../../../../tests/support/app/services.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../../../..');
const OUT = process.env.VELARIN_OUT ?? workDir('velarin-endpoint-out-');
const TITLE = 'Endpoint window';
let certs;
let signal;
let driverPort = 5444 + (process.pid % 1000);

before(async () => {
  for (const v of ['VELARIN_APP', 'VELARIN_SIGNAL', 'VELARIN_XCLIENT'])
    assert.ok(process.env[v], `${v} must name the program`);
  mkdirSync(OUT, { recursive: true });
  certs = workDir('velarin-endpoint-certs-');
  makeCerts(repo, certs);
  // On a port of its own: nothing listens on the loopback copy's built-in endpoint.
  signal = await startSignal(process.env.VELARIN_SIGNAL, certs);
  const xclient = startProcess('xclient', process.env.VELARIN_XCLIENT,
    ['--class', 'VelarinEndpointTest', '--title', TITLE, '--size', '320x240', '--position', '600,40']);
  await xclient.waitFor(/^window /, 'window');
});

after(stopAll);

// The application with its own config folder holding `settings` (none when null) and `variable` as
// VELARIN_SIGNALING_ENDPOINT (unset when undefined).
async function open({ settings = null, variable } = {}) {
  const config = workDir('velarin-endpoint-config-');
  const file = join(config, 'velarin-host', 'settings.toml');
  if (settings !== null) {
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, settings);
  }
  const env = { ...process.env, SSL_CERT_FILE: join(certs, 'ca.pem'), XDG_CONFIG_HOME: config,
    DBUS_SESSION_BUS_ADDRESS: 'disabled:', NO_AT_BRIDGE: '1' };
  delete env.VELARIN_SIGNALING_ENDPOINT;
  if (variable !== undefined) env.VELARIN_SIGNALING_ENDPOINT = variable;
  return { win: await HostWindow.open(process.env.VELARIN_APP, env, driverPort++), file };
}

test('a settings file names the server, and the window shows its address to collaborators', async () => {
  const endpoint = `wss://localhost:${signal.port}/ws`;
  // An empty variable is no value: the file decides.
  const { win, file } = await open({ settings: `# my own server\nsignaling_endpoint = "${endpoint}"\n`, variable: '' });
  try {
    assert.match(win.log(), new RegExp(`\\[app_lib\\] \\[INFO\\] Signaling endpoint: ${endpoint} \\(${file}\\)`));
    await win.tickWindow(TITLE);
    const code = await win.startHosting();
    assert.match(code, /^[0-9a-f-]{36}$/);
    assert.equal(await win.text('#connect-url'), `https://localhost:${signal.port}/`);
    await win.shoot(join(OUT, 'endpoint-own-server.png'));
    await win.stopHosting();
  } finally {
    await win.close();
  }
  assert.ok(signal.lines.some((l) => l.includes('registered session')), signal.lines.join('\n'));
});

test('an unusable value is said in the window and the log, and no server is contacted', async () => {
  const registered = () => signal.lines.filter((l) => l.includes('registered session')).length;
  const before = registered();
  // The variable is above a file that would have worked.
  const { win } = await open({ settings: `signaling_endpoint = "wss://localhost:${signal.port}/ws"\n`,
    variable: `ws://localhost:${signal.port}/ws` });
  try {
    const said = await win.text('#error-box');
    assert.match(said, /^VELARIN_SIGNALING_ENDPOINT is not a usable signaling endpoint: .* uses ws; only wss/);
    assert.match(said, /unset it/);
    assert.ok(win.log().includes(`[app_lib] [ERROR] Signaling endpoint refused: ${said}`), win.log());
    await win.shoot(join(OUT, 'endpoint-refused.png'));

    // Start Hosting answers with the same words instead of trying the built-in server.
    await win.tickWindow(TITLE);
    await assert.rejects(win.startHosting(), (e) => e.message === `the window says: ${said}`);
    assert.equal(registered(), before);
  } finally {
    await win.close();
  }
});
