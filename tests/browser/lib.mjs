// Shared helpers for the browser checks: a headless Chromium launched from the
// system's own build (Playwright never downloads one), a watcher that collects
// console errors and content-security-policy violations, and the fake API
// server of fake_api.py.

import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Launches Chromium with a fresh profile folder, removed again by close().
// Options: locale ('en-US'), colorScheme ('light'), viewport, and anything
// else launchPersistentContext accepts.
export async function launchBrowser(opts = {}) {
  const { locale = 'en-US', colorScheme = 'light', viewport = { width: 1120, height: 900 }, ...rest } = opts;
  const dir = await mkdtemp(join(tmpdir(), 'marlivo-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(dir, {
      executablePath: CHROMIUM,
      headless: true,
      locale,
      colorScheme,
      viewport,
      args: CHROMIUM_ARGS,
      ...rest,
    });
  } catch (e) {
    await rm(dir, { recursive: true, force: true });
    throw e;
  }
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      return { page, problems: watchPage(page) };
    },
    async close() {
      await context.close().catch(() => {});
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// Collects everything on a page that should never happen: console errors,
// uncaught exceptions and CSP violations. Returns the live list.
export function watchPage(page) {
  const problems = [];
  page.on('console', m => {
    if (m.type() !== 'error') return;
    problems.push('console: ' + m.text() + (m.location().url ? ' (' + m.location().url + ')' : ''));
  });
  page.on('pageerror', e => problems.push('exception: ' + e.message));
  page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', e => {
      console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  return problems;
}

// Starts fake_api.py on a free loopback port. The returned object knows the
// origin and the token, and steers the fake through its control endpoints.
export async function startFakeApi({ token = 'a1'.repeat(24), scenario = 'signed_out' } = {}) {
  const python = process.env.PYTHON || 'python3';
  const child = spawn(python, [join(HERE, 'fake_api.py'), '--token', token, '--scenario', scenario], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const origin = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.once('line', line => { rl.close(); resolve(line.trim()); });
    child.once('error', reject);
    child.once('exit', code => reject(new Error('fake_api.py ended with ' + code)));
  });
  const control = async (what, body) => {
    const r = await fetch(origin + '/__fake/' + what, body === undefined ? {} : {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`fake ${what}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  return {
    origin,
    token,
    url: (withToken = true) => origin + (withToken ? '/?t=' + token : '/'),
    scenario: name => control('scenario', { name }),
    setState: state => control('state', state),
    reply: (path, status, body) => control('reply', { path, status, body }),
    clearReply: path => control('reply', { path, clear: true }),
    fail: (status, error) => control('fail', status ? { status, error } : {}),
    stall: () => control('fail', { stall: true }),
    files: (id, files) => control('files', { id, files }),
    manifest: (id, manifest) => control('files', { id, manifest }),
    log: () => control('log'),
    reset: () => control('reset', {}),
    async stop() {
      if (child.exitCode !== null) return;
      const done = new Promise(r => child.once('exit', r));
      child.stdin.end();
      const t = setTimeout(() => child.kill('SIGTERM'), 2000);
      await done;
      clearTimeout(t);
    },
  };
}

// Waits for the page's first poll to have been drawn.
export async function waitDrawn(page) {
  await page.waitForFunction(() => document.getElementById('foot')?.textContent.startsWith('Marlivo Uploader'));
}
