// Takes screenshots of the page in its main states, in light and dark, Italian
// and English, against the fake API. Usage:
//   node screenshots.mjs [output folder]      (default: /tmp/marlivo-shots)
// Prints each file it writes; fails if the page logs an error or breaks its CSP.

import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, startFakeApi, waitDrawn } from './lib.mjs';

const out = process.argv[2] || '/tmp/marlivo-shots';
await mkdir(out, { recursive: true });

// Each shot: the scenario served by the fake, and an optional step run on the
// page before the picture is taken.
const SHOTS = [
  { name: 'signed-out-error', scenario: 'signed_out_last_user', refused: '/api/login', async step(page) {
      await page.fill('#pass', 'wrong');
      await page.click('#loginBtn');
      await page.waitForSelector('#loginErr:not([hidden])');
  } },
  { name: 'queue', scenario: 'queue' },
  { name: 'report', scenario: 'report' },
  { name: 'night', scenario: 'night' },
  { name: 'empty', scenario: 'empty' },
  // Two deliveries opened to their files, one also to its manifest.
  { name: 'files', scenario: 'files', async step(page) {
      for (const b of await page.$$('#jobs button[data-fv="files"]')) await b.click();
      await page.click('#jobs button[data-fv="manifest"]');
      await page.waitForSelector('#fv31 tbody tr');
      await page.waitForSelector('#fv32 tbody tr');
      await page.waitForSelector('#fvm32 pre');
  } },
  { name: 'closing', scenario: 'report', async step(page) {
      await page.click('#quitBtn');
      await page.waitForSelector('.closing');
  } },
  // The program stops answering: the polls find nobody.
  { name: 'not-answering', scenario: 'queue', unreachable: true, async step(page) {
      await page.route('**/api/**', r => r.abort('connectionrefused'));
      await page.waitForSelector('#notice:not([hidden])', { timeout: 10000 });
  } },
  { name: 'quit-unanswered', scenario: 'queue', unreachable: true, async step(page) {
      await page.route('**/api/**', r => r.abort('connectionrefused'));
      page.once('dialog', d => d.accept());
      await page.click('#quitBtn');
      await page.waitForSelector('#noticeQuit:not([hidden])');
  } },
  // A tab opened on the bare address, without a token.
  { name: 'no-token', scenario: 'queue', token: '', refused: '/api/state', async step(page) {
      await page.waitForSelector('#notice:not([hidden])');
  } },
  // A tab with the token of a run that has ended.
  { name: 'closed-session', scenario: 'queue', token: 'e'.repeat(48), refused: '/api/state', async step(page) {
      await page.waitForSelector('#notice:not([hidden])');
  } },
];

const VARIANTS = [
  { locale: 'en-US', colorScheme: 'light' },
  { locale: 'it-IT', colorScheme: 'dark' },
  { locale: 'it-IT', colorScheme: 'light' },
  { locale: 'en-US', colorScheme: 'dark' },
];

const fake = await startFakeApi();
const failures = [];
try {
  for (const v of VARIANTS) {
    const width = Number(process.env.WIDTH || 1120);
    const browser = await launchBrowser({ ...v, viewport: { width, height: 860 } });
    try {
      for (const shot of SHOTS) {
        await fake.reset();
        await fake.scenario(shot.scenario);
        const { page, problems } = await browser.newPage();
        const own = shot.token === undefined;
        await page.goto(own ? fake.url() : shot.token === '' ? fake.url(false) : fake.origin + '/?t=' + shot.token);
        if (own) await waitDrawn(page);
        if (shot.step) await shot.step(page);
        await page.waitForTimeout(1200); // let the bar transitions settle
        const file = join(out, `${shot.name}-${v.locale}-${v.colorScheme}${width !== 1120 ? '-' + width : ''}.png`);
        await page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
        console.log(file);
        // The refused sign-in is logged by the browser as a failed request.
        const left = problems.filter(p => !(shot.refused && /status of 40[03]/.test(p) && p.includes(shot.refused)) &&
                                          !(shot.unreachable && p.includes('ERR_CONNECTION_REFUSED')));
        if (left.length) failures.push(`${file}: ${left.join('; ')}`);
        await page.close();
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  await fake.stop();
}
if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
