// End-to-end checks of the page in headless Chromium against the real
// program and the bundled local delivery server. Every test starts its own
// delivery server and its own program (own HOME, own configuration), and
// stops both again by process id.
// Run: node --test e2e.mjs   (or: node e2e.mjs)
// Needs build/marlivo-uploader (scripts/build.sh) and Debian's python3-asyncssh.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser, waitDrawn } from './lib.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const REPO = resolve(HERE, '../..');
const PROGRAM = process.env.MARLIVO_PROGRAM || join(REPO, 'build/marlivo-uploader');
const PYTHON = '/usr/bin/python3';
const SERVER = join(REPO, 'server/delivery_server.py');
const MAKE_DCP = join(REPO, 'server/make_demo_dcp.py');

const USER = 'aurora.film';
const PASSWORD = 'Pw-right-7f3a9c';
const WRONG = 'Pw-wrong-1b2d4e';
const ACCOUNT = { title: 'Aurora Film Distribuzione', event: 'Festival 2026', expires: '2027-12-31' };

const LOGIN_REFUSED = 'Utente o password non validi, oppure account scaduto';
const LOGIN_REFUSED_EN = 'Wrong username or password, or the account has expired';
const OK_LONG = 'Tutti i file sono arrivati integri.';
const DCP_OK = 'DCP verificato: hash della PKL corretti.';
const KDM = 'DCP criptato: ricordati di inviare le KDM.';

// A delivery waits at least one report poll (5 s) after its upload.
const DELIVERY_MS = 45000;

// --- processes ------------------------------------------------------------------

// Reads a child's output line by line; next() waits for the following line.
function lineReader(stream) {
  const lines = [];
  const waiters = [];
  let ended = false;
  const rl = createInterface({ input: stream });
  rl.on('line', l => (waiters.length ? waiters.shift().resolve(l) : lines.push(l)));
  rl.on('close', () => {
    ended = true;
    while (waiters.length) waiters.shift().reject(new Error('output ended'));
  });
  return {
    next(ms = 10000) {
      if (lines.length) return Promise.resolve(lines.shift());
      if (ended) return Promise.reject(new Error('output ended'));
      return new Promise((res, rej) => {
        const w = { resolve: v => { clearTimeout(t); res(v); }, reject: e => { clearTimeout(t); rej(e); } };
        const t = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          rej(new Error(`no output line within ${ms} ms`));
        }, ms);
        waiters.push(w);
      });
    },
  };
}

function collect(stream) {
  const out = { text: '' };
  stream.setEncoding('utf8');
  stream.on('data', d => { out.text += d; });
  return out;
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise(r => child.once('exit', (code, signal) => r({ code, signal })));
}

// Ends a child we started: SIGTERM to its pid, SIGKILL if it lingers.
async function stopChild(child, graceMs = 3000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const done = exited(child);
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await done;
  clearTimeout(t);
}

function run(cmd, args) {
  return new Promise((res, rej) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    const err = collect(child.stderr);
    child.once('error', rej);
    child.once('exit', code => (code === 0 ? res() : rej(new Error(`${cmd} ${args.join(' ')}: ${code}\n${err.text}`))));
  });
}

// The local delivery server, with commands on its standard input.
async function startServer(work, { verifyDelay = 0.2 } = {}) {
  const accounts = join(work, 'accounts.json');
  await writeFile(accounts, JSON.stringify({ [USER]: { password: PASSWORD, ...ACCOUNT } }));
  const root = join(work, 'root');
  const child = spawn(PYTHON, [SERVER, '--root', root, '--accounts', accounts, '--verify-delay', String(verifyDelay)],
                      { stdio: ['pipe', 'pipe', 'pipe'] });
  const err = collect(child.stderr);
  const out = lineReader(child.stdout);
  let ready;
  try {
    ready = /^READY port=(\d+) fingerprint=(SHA256:\S+)$/.exec(await out.next(15000));
  } catch (e) {
    await stopChild(child);
    throw new Error('delivery server did not start: ' + e.message + '\n' + err.text);
  }
  assert.ok(ready, 'READY line of the delivery server');
  let queue = Promise.resolve();
  return {
    port: Number(ready[1]),
    fingerprint: ready[2],
    root,
    userRoot: join(root, USER),
    stderr: () => err.text,
    // Sends one command and returns its answer, which must start with OK.
    command(line) {
      const p = queue.then(async () => {
        child.stdin.write(line + '\n');
        const answer = await out.next(10000);
        if (!answer.startsWith('OK')) throw new Error(`server command "${line}": ${answer}`);
        return answer;
      });
      queue = p.catch(() => {});
      return p;
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const done = exited(child);
      child.stdin.end();
      const t = setTimeout(() => child.kill('SIGTERM'), 3000);
      await done;
      clearTimeout(t);
    },
  };
}

// Sends one HTTP/1.1 request to the program over a fresh connection, with
// exactly the headers given: host null leaves the Host header out. Resolves
// to {status, type, headers (names in lower case), body}.
function request(port, path, { method = 'GET', host, token, body, headers = {} } = {}) {
  const head = [`${method} ${path} HTTP/1.1`];
  if (host !== null) head.push(`Host: ${host ?? `127.0.0.1:${port}`}`);
  if (token !== undefined) head.push(`X-Token: ${token}`);
  for (const [k, v] of Object.entries(headers)) head.push(`${k}: ${v}`);
  const data = Buffer.from(body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body));
  if (body !== undefined && !Object.keys(headers).some(k => k.toLowerCase() === 'content-type')) {
    head.push('Content-Type: application/json');
  }
  if (body !== undefined || method === 'POST') head.push(`Content-Length: ${data.length}`);
  head.push('Connection: close');
  return new Promise((res, rej) => {
    const chunks = [];
    const s = net.connect(port, '127.0.0.1', () => s.write(Buffer.concat([Buffer.from(head.join('\r\n') + '\r\n\r\n'), data])));
    s.setTimeout(10000, () => s.destroy(new Error(`${method} ${path}: no answer within 10 s`)));
    s.on('data', c => chunks.push(c));
    s.on('error', rej);
    s.on('end', () => {
      const all = Buffer.concat(chunks);
      const cut = all.indexOf('\r\n\r\n');
      if (cut < 0) return rej(new Error(`${method} ${path}: no complete reply`));
      const lines = all.subarray(0, cut).toString('latin1').split('\r\n');
      const status = Number(/^HTTP\/1\.[01] (\d{3})/.exec(lines[0])?.[1]);
      const hdr = Object.fromEntries(lines.slice(1).map(l => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
      let rest = all.subarray(cut + 4);
      if (/chunked/i.test(hdr['transfer-encoding'] || '')) {
        const parts = [];
        for (;;) {
          const eol = rest.indexOf('\r\n');
          const n = parseInt(rest.subarray(0, eol).toString('latin1'), 16);
          if (!n) break;
          parts.push(rest.subarray(eol + 2, eol + 2 + n));
          rest = rest.subarray(eol + 4 + n);
        }
        rest = Buffer.concat(parts);
      }
      s.destroy();
      res({ status, type: hdr['content-type'], headers: hdr, body: rest.toString('utf8') });
    });
  });
}

// The program, with a HOME and a configuration of its own, pointed at server.
async function startProgram(work, server, args = []) {
  const home = join(work, 'home');
  await mkdir(home, { recursive: true });
  const config = join(work, 'marlivo-uploader.json');
  await writeFile(config, JSON.stringify({
    host: '127.0.0.1', port: server.port, host_key_sha256: [server.fingerprint], chunk_mb: 1,
  }));
  const env = { ...process.env, HOME: home, MARLIVO_UPLOADER_CONFIG: config };
  delete env.XDG_CONFIG_HOME;
  const child = spawn(PROGRAM, ['-no-browser', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const err = collect(child.stderr);
  const out = lineReader(child.stdout);
  let address;
  try {
    address = await out.next(15000);
  } catch (e) {
    await stopChild(child);
    throw new Error('program did not print its address: ' + e.message + '\n' + err.text);
  }
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]{48})$/.exec(address);
  assert.ok(m, 'page address: ' + address);
  const port = Number(m[1]);
  const token = m[2];
  const appDir = join(home, '.config', 'MarlivoUploader');
  return {
    child,
    pid: child.pid,
    url: address,
    origin: `http://127.0.0.1:${port}`,
    port,
    token,
    appDir,
    exited: exited(child),
    running: () => child.exitCode === null && child.signalCode === null,
    log: () => readFile(join(appDir, 'uploader.log'), 'utf8').catch(() => ''),
    stderr: () => err.text,
    api: (path, opts = {}) => request(port, path, { token, ...opts }),
    async state() {
      const r = await request(port, '/api/state', { token });
      assert.equal(r.status, 200, 'state view: ' + r.body);
      return JSON.parse(r.body);
    },
    stop: () => stopChild(child),
  };
}

// One test's world: a work folder, the server and the program. Everything is
// stopped and removed when the test ends; a failure carries both logs.
async function world(t, { verifyDelay, args } = {}) {
  const work = await mkdtemp(join(tmpdir(), 'marlivo-e2e-'));
  const w = { work, server: null, program: null };
  t.after(async () => {
    await w.program?.stop();
    await w.server?.stop();
    await rm(work, { recursive: true, force: true });
  });
  w.server = await startServer(work, { verifyDelay });
  w.program = await startProgram(work, w.server, typeof args === 'function' ? await args(work) : args);
  return w;
}

async function diagnose(w) {
  if (!w) return '';
  const log = w.program ? await w.program.log() : '';
  return `\n--- program log ---\n${log}\n--- program stderr ---\n${w.program?.stderr() ?? ''}` +
         `\n--- server stderr ---\n${w.server?.stderr() ?? ''}`;
}

// Runs a test with a world; when it fails, the logs of both processes are
// appended to the error.
function e2e(name, opts, fn) {
  if (typeof opts === 'function') { fn = opts; opts = {}; }
  test(name, async t => {
    let w;
    try {
      w = await world(t, opts);
      await fn(w, t);
    } catch (e) {
      e.message += await diagnose(w);
      throw e;
    }
  });
}

// --- material -------------------------------------------------------------------

async function makeDcp(folder, { reels = 2, encrypted = false } = {}) {
  await run(PYTHON, [MAKE_DCP, folder, '--reels', String(reels), '--reel-mb', '1', ...(encrypted ? ['--encrypted'] : [])]);
  // The composition line the page must show, read from the package itself.
  const cplName = (await readdir(folder)).find(n => n.startsWith('CPL_'));
  const xml = await readFile(join(folder, cplName), 'utf8');
  const title = /<ContentTitleText>([^<]*)<\/ContentTitleText>/.exec(xml)[1];
  const frames = [...xml.matchAll(/<MainPicture>[\s\S]*?<Duration>(\d+)<\/Duration>/g)].reduce((s, m) => s + Number(m[1]), 0);
  const secs = Math.floor(frames / 24);
  const pad = n => String(n).padStart(2, '0');
  const duration = `${pad(Math.floor(secs / 3600))}:${pad(Math.floor(secs / 60) % 60)}:${pad(secs % 60)}:${pad(frames % 24)}`;
  const names = await readdir(folder);
  let bytes = 0;
  for (const n of names) bytes += (await stat(join(folder, n))).size;
  return { folder, files: names.length, bytes, cpl: `CPL: ${title} · SMPTE · ${duration}` };
}

// --- page helpers -------------------------------------------------------------

const jobBlocks = page => page.$$eval('#jobs .job', els => els.map(el => ({
  name: el.querySelector('.jn')?.textContent,
  kind: el.querySelector('.kb')?.textContent ?? null,
  status: el.querySelector('.sb')?.textContent,
  buttons: Array.from(el.querySelectorAll('.ja button'), b => b.textContent),
  // The file view is read by fileRows.
  lines: Array.from(el.children).filter(c => !['jh', 'bar', 'fvl', 'fvbox'].some(k => c.classList.contains(k)))
    .map(c => (c.tagName === 'INPUT' ? 'input:' + c.value : c.textContent)),
  summary: el.querySelector('.sum')?.textContent ?? null,
})));

// The rows of the one job's open file view: path, state, the server's words.
const fileRows = page => page.$$eval('#jobs .job .fvt tbody tr', trs => trs.map(tr => [
  tr.querySelector('code').textContent, tr.querySelector('.fvst').textContent,
  tr.querySelector('.fvr')?.textContent ?? '',
]));

// Records, from now on, every status badge and phase line the one job block
// shows, each time it changes; read them back with seenJob(page).
async function watchJob(page) {
  await page.evaluate(() => {
    const seen = window.__seen = { statuses: [], phases: [] };
    const note = (list, v) => { if (v && list[list.length - 1] !== v) list.push(v); };
    const look = () => {
      note(seen.statuses, document.querySelector('#jobs .job .sb')?.textContent);
      note(seen.phases, document.querySelector('#jobs .job .ph')?.textContent);
    };
    look();
    new MutationObserver(look).observe(document.getElementById('jobs'), { subtree: true, childList: true, characterData: true });
  });
}
const seenJob = page => page.evaluate(() => window.__seen);

// Waits until the one job block shows the status text.
async function waitStatus(page, text, timeout = DELIVERY_MS) {
  try {
    await page.waitForFunction(t => {
      const b = document.querySelectorAll('#jobs .job .sb');
      return b.length === 1 && b[0].textContent === t;
    }, text, { timeout, polling: 100 });
  } catch (e) {
    const seen = await jobBlocks(page).catch(() => []);
    throw new Error(`job never showed "${text}"; now: ${JSON.stringify(seen)}`);
  }
}

async function openPage(browser, program) {
  const { page, problems } = await browser.newPage();
  const dialogs = [];
  page.on('dialog', d => { dialogs.push(d.type() + ': ' + d.message()); d.dismiss().catch(() => {}); });
  await page.goto(program.url);
  await waitDrawn(page);
  return { page, problems, dialogs };
}

async function signIn(page, password = PASSWORD) {
  await page.fill('#user', USER);
  await page.fill('#pass', password);
  await page.click('#loginBtn');
  await page.waitForSelector('#mainView:not([hidden])', { timeout: 15000 });
}

async function addPath(page, path) {
  await page.fill('#pathInput', path);
  await page.click('#pathForm button');
  await page.waitForFunction(() => document.getElementById('pathInput').value === '' ||
                                   !document.getElementById('addErr').hidden);
  assert.equal(await page.isHidden('#addErr'), true, 'add error: ' + await page.textContent('#addErr'));
  await page.waitForSelector('#jobs .job');
}

// Refused requests that a test provokes show up as failed loads in the
// console; everything else on the page must be clean. An expected entry is a
// status number or a network error's name.
function assertClean(problems, ...expected) {
  const left = problems.filter(p => !expected.some(s => (typeof s === 'number' ? p.includes(`status of ${s} `) : p.includes(s))));
  assert.deepEqual(left, []);
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

// Waits until no button of the job list is inert (aria-disabled): the page
// lets a button act only once it has stood still for a moment.
async function waitArmed(page) {
  await page.waitForFunction(() => document.querySelectorAll('#jobs button[data-act]').length > 0 &&
                                   !document.querySelector('#jobs button[aria-disabled="true"]'));
}

// The centre of an element, for clicks that land where the pointer is, as a
// user's do, whatever is drawn there by then.
async function centre(locator) {
  const b = await locator.boundingBox();
  return [b.x + b.width / 2, b.y + b.height / 2];
}

const jobIds = async program => ((await program.state()).jobs || []).map(j => [j.id, j.status]);

// Records the job actions the page sends from now on, as [action, id].
function recordActions(page) {
  const sent = [];
  page.on('request', r => {
    const m = /\/api\/(remove|cancel|retry|pause|resume)$/.exec(new URL(r.url()).pathname);
    if (m) sent.push([m[1], r.postDataJSON().id]);
  });
  return sent;
}

async function filesUnder(dir) {
  const out = [];
  for (const e of await readdir(dir, { withFileTypes: true }).catch(() => [])) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...await filesUnder(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 100));
  }
}

// --- tests ----------------------------------------------------------------------

// Two browsers for the whole file: an Italian one, which most tests use,
// and an English one.
let it, en;
before(async () => {
  assert.ok(existsSync(PROGRAM), `${PROGRAM} is missing: run scripts/build.sh`);
  [it, en] = await Promise.all([launchBrowser({ locale: 'it-IT' }), launchBrowser({ locale: 'en-US' })]);
});
after(async () => { await Promise.all([it?.close(), en?.close()]); });

describe('signing in', () => {
  e2e('a wrong password is refused in the sign-in card, in the program\'s Italian whatever the page language', async w => {
    const { program } = w;
    // [browser, sign-in button, English meaning under the refusal]
    for (const [browser, button, meaning] of [[it, 'Accedi', null], [en, 'Sign in', LOGIN_REFUSED_EN]]) {
      const { page, problems } = await openPage(browser, program);
      await page.fill('#user', USER);
      await page.fill('#pass', WRONG);
      await page.click('#loginBtn');
      await page.waitForSelector('#loginErr:not([hidden])', { timeout: 15000 });
      assert.deepEqual(await page.evaluate(() => [
        document.getElementById('loginErr').firstChild.textContent, document.querySelector('#loginErr .gl')?.textContent ?? null,
        document.getElementById('user').value,
        document.getElementById('pass').value, document.getElementById('loginBtn').disabled,
        document.getElementById('loginBtn').textContent, document.getElementById('mainView').hidden,
      ]), [LOGIN_REFUSED, meaning, USER, WRONG, false, button, true]);
      assert.equal((await program.state()).logged_in, false);
      assertClean(problems, 400);
      await page.close();
    }
  });

  e2e('after a refused attempt the right password opens the queue and the account card; neither password is kept anywhere', async w => {
    const { program } = w;
    const { page, problems } = await openPage(it, program);
    assert.equal(await page.isVisible('#loginView'), true);
    assert.equal(await page.isHidden('#mainView'), true);

    // The refusal's wording is the other test's business.
    await page.fill('#user', USER);
    await page.fill('#pass', WRONG);
    await page.click('#loginBtn');
    await page.waitForSelector('#loginErr:not([hidden])', { timeout: 15000 });
    assert.equal(await page.isHidden('#mainView'), true);
    assert.equal((await program.state()).logged_in, false);

    await page.fill('#pass', PASSWORD);
    await page.click('#loginBtn');
    await page.waitForSelector('#mainView:not([hidden])', { timeout: 15000 });
    assert.deepEqual(await page.evaluate(() => ({
      loginHidden: document.getElementById('loginView').hidden,
      errHidden: document.getElementById('loginErr').hidden,
      pass: document.getElementById('pass').value,
      who: document.getElementById('who').textContent,
      account: Array.from(document.getElementById('accountCard').children, c => c.textContent),
      accountHidden: document.getElementById('accountCard').hidden,
      jobs: document.getElementById('jobs').textContent,
      start: document.getElementById('startBtn').disabled,
    })), {
      loginHidden: true,
      errHidden: true,
      pass: '',
      who: `Collegato come ${USER} · 127.0.0.1`,
      account: [`Consegna per · ${ACCOUNT.event}`, ACCOUNT.title, 'accesso valido fino al 31/12/2027'],
      accountHidden: false,
      jobs: 'Nessuna consegna in coda: aggiungi la cartella del DCP o i file da caricare.',
      start: true,
    });

    // Neither password is written anywhere the program keeps things.
    const s = await program.api('/api/state');
    const places = [['state view', s.body], ['command line', await readFile(`/proc/${program.pid}/cmdline`, 'latin1')]];
    for (const f of await filesUnder(program.appDir)) places.push([f, await readFile(f, 'latin1')]);
    assert.ok(places.some(([f]) => f.endsWith('uploader.log')), 'the log is among the files searched');
    assert.ok(places.some(([f]) => f.endsWith('settings.json')), 'the settings are among the files searched');
    assert.ok((await program.log()).includes(`login ${USER} ok`));
    for (const [where, text] of places) {
      for (const pw of [PASSWORD, WRONG]) assert.ok(!text.includes(pw), `password found in ${where}`);
    }
    assertClean(problems, 400);
    await page.close();
  });
});

// The deliveries wait mostly for the server's report: two run at a time.
describe('deliveries', { concurrency: 2 }, () => {
  e2e('a DCP folder typed into the path field is delivered and verified, with its composition and the KDM reminder', async w => {
    const { program, server, work } = w;
    const dcp = await makeDcp(join(work, 'Aurora_FTR-1_F_IT-XX_51_2K_20260101_SMPTE_OV'), { encrypted: true });
    const { page, problems, dialogs } = await openPage(it, program);
    await signIn(page);
    await addPath(page, dcp.folder);

    let [job] = await jobBlocks(page);
    assert.deepEqual([job.name, job.kind, job.status, job.buttons],
                     ['Aurora_FTR-1_F_IT-XX_51_2K_20260101_SMPTE_OV', 'DCP', 'In coda', ['Rimuovi']]);
    assert.deepEqual(job.lines, [`${dcp.files} file · ${(dcp.bytes / 1e6).toFixed(2)} MB · ${dcp.folder}`,
                                 'DCP riconosciuto (ASSETMAP presente)', 'input:']);
    assert.equal(await page.isDisabled('#startBtn'), false);

    await watchJob(page);
    await page.click('#startBtn');
    await waitStatus(page, 'Verifica OK');
    // The upload may pass between two polls; the wait for the report cannot.
    const seen = await seenJob(page);
    assert.deepEqual(seen.statuses.filter(st => st !== 'Caricamento'), ['In coda', 'Verifica sul server', 'Verifica OK'],
                     JSON.stringify(seen));
    assert.ok(seen.phases.includes('In attesa della verifica sul server'), JSON.stringify(seen));
    [job] = await jobBlocks(page);
    const { jobs: [view] } = await program.state();
    assert.equal(view.status, 'ok');
    assert.deepEqual(job.lines.slice(1), [view.report.summary, `${OK_LONG} ${DCP_OK}`, dcp.cpl, KDM]);
    assert.deepEqual(job.buttons, ['Rimuovi']);
    assert.equal(await page.isDisabled('#startBtn'), true);

    // What the page called verified is on the server, byte for byte.
    for (const name of await readdir(dcp.folder)) {
      const there = join(server.userRoot, view.remote_dir, name);
      assert.ok((await readFile(there)).equals(await readFile(join(dcp.folder, name))), name);
    }
    assert.deepEqual(dialogs, []);
    assertClean(problems);
    await page.close();
  });

  e2e('a file the server finds damaged is listed with its retry button, and the retry ends verified', async w => {
    const { program, server, work } = w;
    const dcp = await makeDcp(join(work, 'Notturno_TLR-1_F_IT-XX_51_2K_20260101_SMPTE_OV'), { reels: 1 });
    await server.command('damage reel1_picture.mxf');
    const { page, problems, dialogs } = await openPage(it, program);
    await signIn(page);
    await addPath(page, dcp.folder);
    await page.click('#startBtn');

    await waitStatus(page, 'Errori nella verifica');
    let [job] = await jobBlocks(page);
    const { jobs: [view] } = await program.state();
    assert.deepEqual(view.report.bad_files, ['reel1_picture.mxf']);
    assert.equal(job.summary, view.report.summary);
    assert.deepEqual(job.buttons, ['Ricarica i file con errori (1)', 'Rimuovi']);
    assert.ok(!job.lines.includes(OK_LONG) && !job.lines.some(l => l.startsWith(OK_LONG)), 'no intact line on an error');
    // Each error of the report is listed with its path.
    const items = await page.$$eval('#jobs .job li', els => els.map(e => e.textContent));
    assert.ok(items.length > 0 && items.some(i => i.endsWith(' reel1_picture.mxf')), JSON.stringify(items));

    // The delivery opens to every file with the server's verdict on it, and
    // to the manifest as the server holds it.
    const names = (await readdir(dcp.folder)).sort();
    await page.click('#jobs .job button[data-fv="files"]');
    await page.waitForFunction(n => document.querySelectorAll('#jobs .job .fvt tbody tr').length === n, names.length);
    assert.deepEqual((await fileRows(page)).sort(), names.map(n => n === 'reel1_picture.mxf'
      ? [n, 'Errore', 'SHA-256 non corrispondente; hash SHA-1 diverso da quello indicato nel PKL'] : [n, 'Verificato', '']));
    const sizes = await page.$$eval('#jobs .job .fvt tbody .fvs', els => els.map(e => e.textContent));
    assert.equal(sizes.length, names.length);
    await page.click('#jobs .job button[data-fv="manifest"]');
    await page.waitForSelector('#jobs .job .fvman');
    const manifest = await readFile(join(server.userRoot, view.remote_dir, '_marlivo_manifest.json'), 'utf8');
    assert.equal(await page.$eval('#jobs .job .fvman', e => e.textContent), manifest);
    assert.ok(manifest.includes('"reel1_picture.mxf"'));
    // The run's time is shown beside them, once it lasted a second (on
    // loopback it may not).
    const { jobs: [ended] } = await program.state();
    const shown = await page.$eval('#jobs .job .fvl', e => e.querySelector('.fvtime')?.textContent ?? '');
    if (ended.elapsed > 0 && ended.elapsed < 60) assert.match(shown, new RegExp(`^durata ${ended.elapsed}s`));
    else if (ended.elapsed === 0) assert.equal(shown, '');

    await page.click('#jobs .job button:has-text("Ricarica i file con errori (1)")');
    await waitStatus(page, 'Verifica OK');
    [job] = await jobBlocks(page);
    assert.deepEqual(job.lines.slice(2), [`${OK_LONG} ${DCP_OK}`, dcp.cpl]);
    // The open view follows the retry to every file verified.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#jobs .job .fvst')).every(e => e.textContent === 'Verificato'));
    assert.deepEqual(dialogs, []);
    assertClean(problems);
    await page.close();
  });

  e2e('a slow transfer can be cancelled, and retried to the end', async w => {
    const { program, server, work } = w;
    const file = join(work, 'Intervista_regista_ProRes422HQ.mov');
    await writeFile(file, randomBytes(16 << 20));
    await server.command('fault slow-writes 50 conns 100');
    const { page, problems, dialogs } = await openPage(it, program);
    await signIn(page);
    await addPath(page, file);
    assert.deepEqual((await jobBlocks(page)).map(j => [j.kind, j.status]), [['FILE', 'In coda']]);
    await page.click('#startBtn');

    // Cancel once bytes are moving, well before the end.
    await waitStatus(page, 'Caricamento', 20000);
    await page.waitForFunction(() => /^[1-9][\d.]* (B|KB|MB) \/ /.test(document.querySelector('#jobs .fig')?.textContent),
                               null, { timeout: 20000 });
    let [job] = await jobBlocks(page);
    assert.deepEqual(job.buttons, ['Pausa', 'Annulla']);
    assert.match(job.lines[1], /^[\d.]+ (B|KB|MB) \/ 16\.8 MB · \d+\.\d%/);
    assert.equal(job.lines[2], 'Caricamento · Intervista_regista_ProRes422HQ.mov');
    // The connections that carry the file are counted on the figures line
    // and in the bar's value, as the program's state has them (the count may
    // move while the file goes: the page follows it within a poll).
    await page.waitForFunction(() => / · [1-9]\d* connession[ei]\b/.test(document.querySelector('#jobs .fig')?.textContent),
                               null, { timeout: 20000 });
    let agreed = false;
    for (let i = 0; i < 20 && !agreed; i++) {
      const { jobs: [now] } = await program.state();
      const [fig, value] = await page.$eval('#jobs .job', el => [el.querySelector('.fig')?.textContent ?? '',
                                                                   el.querySelector('.bar').getAttribute('aria-valuetext')]);
      const word = now.connections === 1 ? '1 connessione' : `${now.connections} connessioni`;
      agreed = now.status === 'uploading' && now.connections > 0 && fig.includes(' · ' + word) && value.endsWith(', ' + word);
      if (!agreed) await page.waitForTimeout(300);
    }
    assert.ok(agreed, 'the page shows the count of the program\'s state');
    await page.click('#jobs .job button:has-text("Annulla")');
    await waitStatus(page, 'Annullato', 20000);
    [job] = await jobBlocks(page);
    assert.deepEqual(job.buttons, ['Riprova', 'Rimuovi']);
    assert.deepEqual(job.lines.slice(1), ['Caricamento annullato']);
    const { jobs: [cancelled] } = await program.state();
    assert.ok(cancelled.sent < cancelled.total, `cancelled at ${cancelled.sent} of ${cancelled.total}`);

    await server.command('clear');
    await page.click('#jobs .job button:has-text("Riprova")');
    await waitStatus(page, 'Verifica OK', 90000);
    const { jobs: [view] } = await program.state();
    const there = join(server.userRoot, view.remote_dir, 'Intervista_regista_ProRes422HQ.mov');
    assert.ok((await readFile(there)).equals(await readFile(file)), 'the file on the server is the local one');
    assert.deepEqual(dialogs, []);
    assertClean(problems);
    await page.close();
  });

  e2e('a file whose name is markup is shown as text and never runs', async w => {
    const { program, server, work } = w;
    const name = '<img src=x onerror=alert(1)>.mov';
    const file = join(work, name);
    await writeFile(file, randomBytes(4 << 20));
    // Slow enough writes that the file shows as the one being sent.
    await server.command('fault slow-writes 20 conns 100');
    const { page, problems, dialogs } = await openPage(it, program);
    await signIn(page);
    await addPath(page, file);
    await page.click('#startBtn');
    await page.waitForFunction(n => document.querySelector('#jobs .ph code')?.textContent === n, name, { timeout: 20000 });
    await server.command('clear');
    await waitStatus(page, 'Verifica OK', 90000);

    // The job's name is the file's cleaned name; the path keeps the markup.
    const seen = await page.evaluate(() => ({
      names: Array.from(document.querySelectorAll('#jobs .jn'), e => e.textContent),
      titles: Array.from(document.querySelectorAll('#jobs .jn, #jobs .ln'), e => e.title),
      source: document.querySelector('#jobs .job .ln code')?.textContent,
      images: document.querySelectorAll('img').length,
      handlers: document.querySelectorAll('[onerror]').length,
    }));
    assert.deepEqual(seen, {
      names: ['_img src=x onerror=alert(1)_'], titles: ['_img src=x onerror=alert(1)_', file], source: file, images: 0, handlers: 0,
    });
    assert.deepEqual(dialogs, []);
    assertClean(problems);
    await page.close();
  });
});

describe('under real use', { concurrency: 2 }, () => {
  e2e('paths pasted one per line queue one job each; a double-click on "Rimuovi" removes that job only', async w => {
    const { program, work } = w;
    const files = [];
    for (let i = 1; i <= 6; i++) {
      files.push(join(work, `Spot_${i}_30s.mov`));
      await writeFile(files.at(-1), randomBytes(1000));
    }
    const { page, problems, dialogs } = await openPage(it, program);
    await signIn(page);

    // Pasted as a file manager copies them: one path per line.
    await it.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.origin });
    await page.focus('#pathInput');
    await page.evaluate(t => navigator.clipboard.writeText(t), files.join('\r\n'));
    await page.keyboard.press('Control+V');
    assert.equal((await page.inputValue('#pathInput')).replace(/\r/g, ''), files.join('\n'));
    await page.keyboard.press('Enter');
    await page.waitForFunction(n => document.querySelectorAll('#jobs .job').length === n, files.length);
    assert.equal(await page.inputValue('#pathInput'), '');
    assert.deepEqual((await program.state()).jobs.map(j => [j.source, j.status]), files.map(f => [f, 'queued']));

    // Each double-click, whatever its pace, removes the job under the pointer
    // and leaves the one that slides into its place: one request, no other.
    const sent = recordActions(page);
    for (const gap of [0, 150, 400]) {
      sent.length = 0;
      const before = await jobIds(program);
      await waitArmed(page);
      const [x, y] = await centre(page.locator('#jobs .job').first().locator('button', { hasText: 'Rimuovi' }));
      if (gap === 0) {
        await page.mouse.dblclick(x, y);
      } else {
        await page.mouse.click(x, y);
        await sleep(gap);
        await page.mouse.click(x, y);
      }
      await page.waitForFunction(n => document.querySelectorAll('#jobs .job').length === n, before.length - 1);
      await sleep(700);
      assert.deepEqual(await jobIds(program), before.slice(1), `double-click with ${gap} ms between the clicks`);
      assert.deepEqual(sent, [['remove', before[0][0]]], `requests of a double-click with ${gap} ms between the clicks`);
    }
    // The pause is short: a click that follows once the list stands still acts.
    const before = await jobIds(program);
    await waitArmed(page);
    const [x, y] = await centre(page.locator('#jobs .job').first().locator('button', { hasText: 'Rimuovi' }));
    await page.mouse.click(x, y);
    await page.waitForFunction(n => document.querySelectorAll('#jobs .job').length === n, before.length - 1);
    assert.deepEqual(await jobIds(program), before.slice(1));
    assert.deepEqual(dialogs, []);
    assertClean(problems);
    await page.close();
  });

  e2e('an Enter meant for "Rimuovi" does not pause the job it turned into; a double-click on "Annulla" only cancels', { verifyDelay: 60 }, async w => {
    const { program, server, work } = w;
    const file = join(work, 'Trailer_lento.mov');
    await writeFile(file, randomBytes(4 << 20));
    await server.command('fault slow-writes 150 conns 100');
    const { page, problems, dialogs } = await openPage(it, program);
    await signIn(page);
    await addPath(page, file);

    // The keyboard rests on the queued job's "Rimuovi" when the queue starts.
    const sent = recordActions(page);
    await page.focus('#jobs .job button');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Rimuovi');
    assert.equal((await program.api('/api/start', { method: 'POST', body: {} })).status, 200);
    await page.waitForFunction(() => document.activeElement.textContent === 'Pausa', null, { timeout: 20000 });
    await sleep(800);
    await page.keyboard.press('Enter');
    await sleep(1200);
    assert.deepEqual(sent, [], 'the Enter for "Rimuovi" sent nothing');
    assert.deepEqual(await jobIds(program), [[1, 'uploading']]);
    // The next Enter is meant for what the button now says.
    await page.keyboard.press('Enter');
    await waitStatus(page, 'In pausa', 20000);
    assert.deepEqual(await jobIds(program), [[1, 'paused']]);
    assert.deepEqual(sent, [['pause', 1]]);

    await server.command('clear');
    await page.click('#jobs .job button:has-text("Riprendi")');
    await waitStatus(page, 'Verifica sul server', 60000);
    await waitArmed(page);
    sent.length = 0;
    const [x, y] = await centre(page.locator('#jobs .job button', { hasText: 'Annulla' }));
    await page.mouse.click(x, y);
    await sleep(150);
    await page.mouse.click(x, y);
    await waitStatus(page, 'Annullato');
    await sleep(1500);
    assert.deepEqual(await jobIds(program), [[1, 'cancelled']], 'cancelled, neither retried nor removed');
    assert.deepEqual(sent, [['cancel', 1]]);
    assert.deepEqual((await jobBlocks(page))[0].buttons, ['Riprova', 'Rimuovi']);
    assert.deepEqual(dialogs, []);
    assertClean(problems);
    await page.close();
  });

  e2e('a program that stops answering is announced, its buttons go off, and all comes back when it answers again', async w => {
    const { program, work } = w;
    const file = join(work, 'Spot_30s_v3.mov');
    await writeFile(file, randomBytes(1000));
    const { page, problems, dialogs } = await openPage(it, program);
    await signIn(page);
    await addPath(page, file);
    const buttons = () => page.$$eval('button', bs => bs.filter(b => b.offsetParent !== null).map(b => [b.textContent, b.disabled]));
    assert.deepEqual(await page.isHidden('#notice'), true);

    process.kill(program.pid, 'SIGSTOP');
    try {
      await page.waitForSelector('#notice:not([hidden])', { timeout: 30000 });
      assert.equal(await page.textContent('#noticeTitle'), 'Marlivo Uploader non risponde');
      assert.match(await page.textContent('#noticeText'), /Avvialo di nuovo/);
      assert.deepEqual(await buttons(), [
        ['Esci dall\'account', true], ['Chiudi app', false], ['Aggiungi cartella DCP', true],
        ['Aggiungi file (ProRes, MOV…)', true], ['Aggiungi', true], ['Avvisami alla fine', false],
        ['Avvia caricamento', true], ['Rimuovi', true], ['▸File (1)', true], ['Applica', true],
      ]);
    } finally {
      process.kill(program.pid, 'SIGCONT');
    }
    await page.waitForSelector('#notice', { state: 'hidden', timeout: 15000 });
    assert.deepEqual((await buttons()).filter(([, off]) => off), []);
    assert.deepEqual(await jobIds(program), [[1, 'queued']]);
    assert.deepEqual(dialogs, []);
    // The polls that waited in vain were given up by the page.
    assertClean(problems, 'ERR_TIMED_OUT', 'ERR_EMPTY_RESPONSE');
    await page.close();
  });

  e2e('a program that has ended is announced in the page\'s language, and quitting says that nothing was quit', async w => {
    const { program, work } = w;
    const file = join(work, 'Spot_30s_v3.mov');
    await writeFile(file, randomBytes(1000));
    // [browser, notice title, what the quit button answers]
    const cases = [[it, 'Marlivo Uploader non risponde', 'Il programma non ha risposto: non è stato chiuso nulla.'],
                   [en, 'Marlivo Uploader is not answering', 'The program did not answer: nothing was quit.']];
    const pages = [];
    for (const [browser] of cases) {
      const opened = await openPage(browser, program);
      if (pages.length === 0) {
        await signIn(opened.page);
        await addPath(opened.page, file);
      }
      await opened.page.waitForSelector('#jobs .job');
      pages.push(opened);
    }
    program.child.kill('SIGKILL');
    await program.exited;
    for (const [i, [, title, nothing]] of cases.entries()) {
      const { page, problems, dialogs } = pages[i];
      await page.waitForSelector('#notice:not([hidden])', { timeout: 15000 });
      assert.equal(await page.textContent('#noticeTitle'), title);
      assert.equal(await page.isDisabled('#jobs .job button'), true);
      await page.click('#quitBtn');
      await page.waitForSelector('#noticeQuit:not([hidden])');
      assert.equal(await page.textContent('#noticeQuit'), nothing);
      assert.equal(await page.$('.closing'), null, 'no closing card: nothing was closed');
      assert.deepEqual(dialogs, []);
      assertClean(problems, 'ERR_CONNECTION_REFUSED');
      await page.close({ runBeforeUnload: true });
    }
  });

  e2e('while a run waits to be tried again the job shows why, under the phase, with the English meaning', async w => {
    const { program, server, work } = w;
    const file = join(work, 'Spot_permessi.mov');
    await writeFile(file, randomBytes(200000));
    const { page, problems, dialogs } = await openPage(en, program);
    await signIn(page);
    await addPath(page, file);
    // Something that is not a folder sits where the delivery folder goes.
    const { jobs: [queued] } = await program.state();
    const blocker = join(server.userRoot, queued.name);
    await mkdir(server.userRoot, { recursive: true });
    await writeFile(blocker, 'not a folder');
    await page.click('#startBtn');

    await page.waitForSelector('#jobs .job .retry', { timeout: 20000 });
    const line = sel => page.$eval(sel, el => [
      Array.from(el.childNodes).filter(n => !n.classList?.contains('gl')).map(n => n.textContent).join(''),
      el.querySelector('.gl')?.textContent ?? null]);
    const [phase, phaseEn] = await line('#jobs .job .ph');
    assert.match(phase, /^Connessione interrotta, riprovo tra (\d+) s \(tentativo (\d)\/6\)/);
    assert.match(phaseEn, /^Connection lost, retrying in \d+ s \(attempt \d of 6\)$/);
    const reason = `impossibile creare la cartella sul server: /${queued.name}: esiste già e non è una cartella`;
    assert.deepEqual(await line('#jobs .job .retry'), [
      'Last error: ' + reason, `Could not create the folder on the server: /${queued.name}: exists and is not a folder`]);
    assert.equal((await program.state()).jobs[0].message, reason);

    // Its own badge, and a countdown that moves through the second wait (10 s).
    assert.equal(await page.textContent('#jobs .job .sb'), 'Retrying');
    // Seconds to the next try as the phase shows them during the second wait, or 0.
    const left = () => {
      const m = /riprovo tra (\d+) s \(tentativo 2\//.exec(document.querySelector('#jobs .job .ph')?.textContent ?? '');
      return m ? Number(m[1]) : 0;
    };
    await page.waitForFunction(left, null, { timeout: 20000 });
    const first = await page.evaluate(left);
    assert.ok(first >= 2, 'the second wait was seen too late: ' + first);
    await page.waitForFunction(n => {
      const m = /riprovo tra (\d+) s \(tentativo 2\//.exec(document.querySelector('#jobs .job .ph')?.textContent ?? '');
      return m && Number(m[1]) > 0 && Number(m[1]) < n;
    }, first, { timeout: 5000 });
    assert.equal((await program.state()).jobs[0].eta, 0);

    // Once the folder can be made, the next attempt delivers and the reason goes.
    await rm(blocker);
    await waitStatus(page, 'Verification OK', 60000);
    assert.equal(await page.$('#jobs .job .retry'), null);
    assert.deepEqual(dialogs, []);
    assertClean(problems);
    await page.close();
  });
});

describe('language', () => {
  // [locale, lang, sign-in title, quit, server line, start, empty queue, account lines]
  const cases = [
    ['it-IT', 'it', 'Accedi', 'Chiudi app', 'Server: 127.0.0.1', 'Avvia caricamento',
     'Nessuna consegna in coda: aggiungi la cartella del DCP o i file da caricare.',
     [`Consegna per · ${ACCOUNT.event}`, ACCOUNT.title, 'accesso valido fino al 31/12/2027']],
    ['en-US', 'en', 'Sign in', 'Quit app', 'Server: 127.0.0.1', 'Start upload',
     'Nothing queued: add the DCP folder or the files to upload.',
     [`Delivery for · ${ACCOUNT.event}`, ACCOUNT.title, 'access valid until 12/31/2027']],
  ];
  e2e('the page speaks the browser\'s language', async w => {
    const { program } = w;
    for (const [locale, lang, title, quit, server, start, empty, account] of cases) {
      const browser = locale === 'it-IT' ? it : en;
      const { page, problems } = await openPage(browser, program);
      assert.deepEqual(await page.evaluate(() => [
        document.documentElement.lang, document.getElementById('loginTitle').textContent,
        document.getElementById('quitBtn').textContent, document.getElementById('serverInfo').textContent,
      ]), [lang, title, quit, server], locale);
      await signIn(page);
      assert.deepEqual(await page.evaluate(() => [
        document.getElementById('startBtn').textContent, document.getElementById('jobs').textContent,
        Array.from(document.getElementById('accountCard').children, c => c.textContent),
      ]), [start, empty, account], locale);
      assert.equal((await program.api('/api/logout', { method: 'POST', body: {} })).status, 200);
      await page.waitForSelector('#loginView:not([hidden])');
      assertClean(problems);
      await page.close();
    }
  });
});

describe('token and access', { concurrency: 2 }, () => {
  e2e('the token leaves the address bar, a reload keeps working, a tab without it is refused everywhere', async w => {
    const { program } = w;
    const { page, problems } = await openPage(it, program);
    assert.equal(page.url(), program.origin + '/');
    assert.equal(await page.evaluate(() => location.pathname + location.search + location.hash), '/');
    await signIn(page);

    await page.reload();
    await waitDrawn(page);
    await page.waitForSelector('#mainView:not([hidden])');
    assert.equal(page.url(), program.origin + '/');
    assertClean(problems);

    // A new tab on "/" has no token: the poll fails and every request is refused.
    const fresh = await it.newPage();
    const statuses = [];
    fresh.page.on('response', r => { if (new URL(r.url()).pathname.startsWith('/api/')) statuses.push(r.status()); });
    await fresh.page.goto(program.origin + '/');
    await fresh.page.waitForFunction(() => document.getElementById('foot').textContent === 'Il programma ha rifiutato questa scheda.');
    assert.deepEqual(await fresh.page.evaluate(() => [
      document.getElementById('loginView').hidden, document.getElementById('mainView').hidden]), [true, true]);
    // It says how to reach the page of the session that runs.
    assert.deepEqual(await fresh.page.evaluate(() => [
      document.getElementById('notice').hidden, document.getElementById('noticeTitle').textContent]),
      [false, 'Questa scheda non è collegata al programma']);
    assert.match(await fresh.page.textContent('#noticeText'), /avvia di nuovo Marlivo Uploader: il programma già in funzione aprirà una nuova scheda/);
    const replies = await fresh.page.evaluate(async () => {
      const out = [];
      for (const [path, body] of [['/api/state'], ['/api/ping'], ['/api/login', {}], ['/api/add', { path: '/' }],
                                  ['/api/start', {}], ['/api/logout', {}], ['/api/quit', {}]]) {
        const r = await fetch(path, body ? { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                              body: JSON.stringify(body) } : {});
        out.push([path, r.status, await r.text()]);
      }
      return out;
    });
    for (const [path, status, text] of replies) assert.deepEqual([path, status, text], [path, 403, 'forbidden\n']);
    assert.ok(statuses.length >= replies.length + 1 && statuses.every(s => s === 403), JSON.stringify(statuses));
    assertClean(fresh.problems, 403);
    await fresh.page.close();

    // A tab left from an earlier run, with that run's token, says the same
    // and stops asking.
    const old = await en.newPage();
    await old.page.goto(program.origin + '/?t=' + 'e'.repeat(48));
    await old.page.waitForSelector('#notice:not([hidden])');
    assert.equal(await old.page.textContent('#noticeTitle'), 'Closed session');
    const polls = [];
    old.page.on('request', r => polls.push(r.url()));
    await new Promise(r => setTimeout(r, 1500));
    assert.deepEqual(polls, []);
    assertClean(old.problems, 403);
    await old.page.close();

    // The page's icon is the program's.
    assert.deepEqual(await page.evaluate(async () => {
      const link = document.querySelector('link[rel="icon"]');
      const r = await fetch(link.href);
      return [new URL(link.href).pathname, r.status, r.headers.get('content-type'), (await r.arrayBuffer()).byteLength > 0];
    }), ['/favicon.ico', 200, 'image/x-icon', true]);

    // The tab with the token was not disturbed.
    await new Promise(r => setTimeout(r, 700));
    assert.equal(program.running(), true);
    assert.equal(await page.isVisible('#mainView'), true);
    assertClean(problems);
    await page.close();
  });

  e2e('pages of other origins and requests for other hosts are refused, and change nothing', async w => {
    const { program, server, work } = w;
    const target = program.origin;
    const folder = join(work, 'film');
    await mkdir(folder);
    await writeFile(join(folder, 'a.mov'), 'x');
    const guessed = 'a'.repeat(48);

    // The attacker's page, on another loopback origin.
    const evil = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>evil</title><iframe name="sink"></iframe>');
    });
    await new Promise(r => evil.listen(0, '127.0.0.1', r));
    try {
      const { page } = await it.newPage();
      const seen = [];
      page.on('response', r => { if (r.url().startsWith(target)) seen.push([new URL(r.url()).pathname, r.status()]); });
      await page.goto(`http://127.0.0.1:${evil.address().port}/`);

      const results = await page.evaluate(async ({ target, folder, user, password, guessed }) => {
        const out = {};
        const login = JSON.stringify({ username: user, password });
        const attempts = {
          readState: () => fetch(target + '/api/state'),
          readStateGuessed: () => fetch(target + '/api/state', { headers: { 'X-Token': guessed } }),
          loginJson: () => fetch(target + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: login }),
          loginSimple: () => fetch(target + '/api/login', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: login }),
          addSimple: () => fetch(target + '/api/add', { method: 'POST', mode: 'no-cors', body: JSON.stringify({ path: folder }) }),
          quitSimple: () => fetch(target + '/api/quit', { method: 'POST', mode: 'no-cors', body: '{}' }),
          quitGuessed: () => fetch(target + '/api/quit', { method: 'POST', headers: { 'X-Token': guessed }, body: '{}' }),
          xhrState: () => new Promise(res => {
            const x = new XMLHttpRequest();
            x.open('GET', target + '/api/state');
            x.setRequestHeader('X-Token', guessed);
            x.onload = () => res({ status: x.status, text: x.responseText });
            x.onerror = () => res({ error: 'network error' });
            x.send();
          }),
        };
        for (const [k, f] of Object.entries(attempts)) {
          try {
            const r = await f();
            out[k] = r instanceof Response ? { type: r.type, status: r.status, text: r.type === 'opaque' ? '' : await r.text() } : r;
          } catch (e) {
            out[k] = { error: e.name };
          }
        }
        // Plain form posts need no script access to the reply.
        for (const [path, field, value] of [['/api/login', login.slice(0, -1) + ',"x":"', '"}'],
                                            ['/api/quit', '{"x":"', '"}']]) {
          const f = document.createElement('form');
          f.method = 'POST'; f.action = target + path; f.enctype = 'text/plain'; f.target = 'sink';
          const i = document.createElement('input');
          i.name = field; i.value = value;
          f.append(i);
          document.body.append(f);
          const loaded = new Promise(r => document.querySelector('iframe').addEventListener('load', r, { once: true }));
          f.submit();
          await loaded;
          f.remove();
        }
        return out;
      }, { target, folder, user: USER, password: PASSWORD, guessed });

      // The script could read nothing and was answered nothing.
      for (const [k, r] of Object.entries(results)) {
        assert.ok(r.error || r.type === 'opaque' || r.status === 403, `${k}: ${JSON.stringify(r)}`);
        assert.ok(!JSON.stringify(r).includes('logged_in'), `${k} read the state`);
      }
      // The requests a browser sends without asking first did reach the
      // program, and were refused there.
      for (const path of ['/api/login', '/api/add', '/api/quit']) {
        assert.ok(seen.some(([p]) => p === path), `${path} reached the program: ${JSON.stringify(seen)}`);
      }
      for (const [path, status] of seen) assert.equal(status, 403, path);
      await page.close();
    } finally {
      evil.closeAllConnections();
      await new Promise(r => evil.close(r));
    }

    // A name that resolves to 127.0.0.1 (DNS rebinding) carries its own Host:
    // refused even with the right token; so are wrong and missing tokens.
    const p = program.port;
    const hosts = [`evil.example:${p}`, `LOCALHOST:${p}`, `[::1]:${p}`, `127.0.0.1:${p + 1}`, `127.0.0.2:${p}`,
                   '127.0.0.1', 'localhost', '', null];
    const t = program.token;
    const tokens = [undefined, '', guessed, t.slice(0, -1), t.slice(0, -1) + (t.endsWith('0') ? '1' : '0'), t + '0', t.toUpperCase()];
    const calls = [['GET', '/api/state'], ['POST', '/api/login', { username: USER, password: PASSWORD }],
                   ['POST', '/api/add', { path: folder }], ['POST', '/api/quit', {}]];
    const refused = [];
    for (const [method, path, body] of calls) {
      for (const host of hosts) refused.push([method, path, 'host ' + host, await request(p, path, { method, host, token: program.token, body })]);
      for (const token of tokens) refused.push([method, path, 'token ' + token, await request(p, path, { method, token, body })]);
      refused.push([method, path, 'preflight', await request(p, path, { method: 'OPTIONS', headers: {
        Origin: 'http://evil.example', 'Access-Control-Request-Method': method, 'Access-Control-Request-Headers': 'x-token,content-type' } })]);
    }
    for (const [method, path, how, r] of refused) {
      assert.deepEqual([r.status, r.type, r.body, r.headers['access-control-allow-origin']],
                       [403, 'text/plain; charset=utf-8', 'forbidden\n', undefined], `${method} ${path} with ${how}`);
    }
    // The right Host in its other spelling, with the token, is served, and
    // no reply invites other origins to read it.
    const served = await request(p, '/api/state', { host: `localhost:${p}`, token: program.token, headers: { Origin: 'http://evil.example' } });
    assert.deepEqual([served.status, served.headers['access-control-allow-origin']], [200, undefined]);

    // Nothing changed: still running, nobody signed in, nothing queued.
    await new Promise(r => setTimeout(r, 800));
    assert.equal(program.running(), true, 'the program is still running');
    const s = await program.state();
    assert.deepEqual([s.logged_in, s.username, s.jobs, s.busy], [false, '', null, false]);
    assert.match(await server.command('stats'), /\blogins=0\b/);
    assert.ok(!(await program.log()).includes('uscita richiesta'));
  });
});

describe('quitting', () => {
  // A long server-side check keeps the delivery "verifying", so the program is busy.
  e2e('while busy the quit asks first; declining keeps the program, accepting ends it cleanly', { verifyDelay: 60 }, async w => {
    const { program, work } = w;
    const file = join(work, 'Spot_30s_v3.mov');
    await writeFile(file, randomBytes(200000));
    const instance = join(program.appDir, 'instance.json');
    assert.equal(existsSync(instance), true, 'instance record while running');

    const { page, problems } = await it.newPage();
    await page.goto(program.url);
    await waitDrawn(page);
    await signIn(page);
    await addPath(page, file);
    await page.click('#startBtn');
    await waitStatus(page, 'Verifica sul server');
    assert.equal((await program.state()).busy, true);

    const quits = [];
    page.on('request', r => { if (r.url() === program.origin + '/api/quit') quits.push(r); });
    const asked = [];
    page.once('dialog', d => { asked.push([d.type(), d.message()]); d.dismiss(); });
    await page.click('#quitBtn');
    await waitFor(() => asked.length > 0, 5000, 'the confirmation');
    assert.deepEqual(asked, [['confirm', "Ci sono caricamenti in corso. Chiudere comunque l'app? La coda resta salvata: al prossimo avvio, dopo l'accesso, riprende da dove si è fermata."]]);
    await new Promise(r => setTimeout(r, 800));
    assert.equal(program.running(), true, 'declined: still running');
    assert.equal(quits.length, 0, 'declined: nothing sent');
    assert.equal(await page.isVisible('#mainView'), true);
    assert.equal((await program.state()).busy, true);

    page.once('dialog', d => { asked.push([d.type()]); d.accept(); });
    const quit = page.waitForRequest(r => r.url() === program.origin + '/api/quit');
    await page.click('#quitBtn');
    const req = await quit;
    assert.deepEqual([req.method(), req.postDataJSON()], ['POST', {}]);
    await page.waitForSelector('.closing');
    assert.equal(await page.evaluate(() => document.body.innerText.trim().replace(/\s+/g, ' ')),
                 'Marlivo Uploader Marlivo Uploader è stato chiuso. La coda resta salvata: al prossimo avvio, ' +
                 'dopo l\'accesso, riprende da dove si è fermata. Puoi chiudere questa scheda.');

    const end = await Promise.race([program.exited, new Promise(r => setTimeout(() => r('still running'), 10000))]);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.equal(existsSync(instance), false, 'instance record deleted');
    assert.match(await program.log(), /uscita richiesta dall'utente/);
    assertClean(problems);
    await page.close({ runBeforeUnload: false });
  });
});
