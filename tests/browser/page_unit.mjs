// Checks of the page in headless Chromium against the fake API: formats,
// escaping, the report block, buttons and requests, the token, the language,
// the sign-in, adding, note and quit flows, and a clean console under the CSP.
// Run: node page_unit.mjs

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, startFakeApi, waitDrawn } from './lib.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

let fake;
before(async () => { fake = await startFakeApi(); });
after(async () => { await fake?.stop(); });

// --- state views --------------------------------------------------------------

let drawCount = 0;

function state(extra = {}) {
  return {
    version: '1.0.0', host: 'sftp.marlivo.example', logged_in: true, username: 'aurora.film',
    last_user: 'aurora.film', account: null, busy: false, jobs: null, portal: '', os: 'windows', ...extra,
  };
}

function job(id, status, extra = {}) {
  return {
    id, name: 'job' + id, source: 'D:\\in\\job' + id, kind: 'dcp', status, phase: '', message: '', current: '',
    files: 1, total: 1000, sent: 0, speed: 0, eta: 0, note: '', remote_dir: '', forced: null, ...extra,
  };
}

// Serves the state and waits until the page has drawn it (the footer carries
// a version unique to this call).
async function show(page, s) {
  const version = '1.0.0+' + ++drawCount;
  await fake.setState({ ...s, version });
  await page.waitForFunction(v => document.getElementById('foot').textContent === 'Marlivo Uploader ' + v,
                             version, { timeout: 5000 });
}

async function open(browser, s, { token = true } = {}) {
  const { page, problems } = await browser.newPage();
  if (s) await fake.setState(s);
  await page.goto(fake.url(token));
  if (token) await waitDrawn(page);
  return { page, problems };
}

// Failed requests that a test provokes on purpose show up as console errors;
// everything else must be clean.
function assertClean(problems, ...expectedStatus) {
  const left = problems.filter(p => !expectedStatus.some(s => p.includes(`status of ${s} `)));
  assert.deepEqual(left, []);
}

// A line's English gloss, when it has one, follows its text after " | ".
const blocks = page => page.$$eval('#jobs .job', els => els.map(el => ({
  name: el.querySelector('.jn')?.textContent,
  badges: Array.from(el.querySelectorAll('.jt > span:not(.jn)'), b => b.textContent),
  buttons: Array.from(el.querySelectorAll('button:not([data-fv])'), b => b.textContent),
  // The file view has checks of its own.
  lines: Array.from(el.children).filter(c => !['jh', 'bar', 'fvl', 'fvbox'].some(k => c.classList.contains(k)))
    .map(c => {
      if (c.tagName === 'INPUT') return 'input:' + c.value;
      const text = Array.from(c.childNodes).filter(n => !n.classList?.contains('gl')).map(n => n.textContent).join('');
      const gloss = c.querySelector('.gl');
      return gloss ? text + ' | ' + gloss.textContent : text;
    }),
  bar: el.querySelector('.bar i') ? parseFloat(el.querySelector('.bar i').style.width) : null,
})));

// --- English, light ---------------------------------------------------------------

describe('page in English', () => {
  let browser;
  before(async () => { browser = await launchBrowser({ locale: 'en-US' }); });
  after(async () => { await browser?.close(); });

  test('sizes, rates, remaining time and percentages follow the format table', async () => {
    const sizes = [
      [0, '0 B'], [999, '999 B'], [1000, '1.00 KB'], [1005, '1.01 KB'], [9995, '10.00 KB'],
      [12345, '12.3 KB'], [12350000, '12.4 MB'], [123456789, '123.5 MB'], [999950, '1000.0 KB'],
      [1e12, '1.00 TB'], [2.5e15, '2500.0 TB'], ['12345', '0 B'],
    ];
    // [total, sent, speed, eta, figures line, bar width]
    const uploads = [
      [1000, 0, 12500000, 3725, '0 B / 1.00 KB · 0.0% · 100 Mbit/s · 1h 2m left', 0],
      [1000, 500, 125000000, 125, '500 B / 1.00 KB · 50.0% · 1.00 Gbit/s · 2m 5s left', 50],
      [1000, 1, 100000, 59, '1 B / 1.00 KB · 0.1% · 1 Mbit/s · 59s left', 0.1],
      [10000, 145, 50000, 0, '145 B / 10.0 KB · 1.5%', 1.5],  // a rate that rounds to 0 is not shown
      [3, 1, 62500, 3600, '1 B / 3 B · 33.3% · 1 Mbit/s · 1h 0m left', 33.3],
      [8, 1, 125625000, 60, '1 B / 8 B · 12.5% · 1.01 Gbit/s · 1m 0s left', 12.5],
      [0, 0, 0, 0, '0 B / 0 B · 0.0%', 0],
      [1000, 2500, 0, 7, '2.50 KB / 1.00 KB · 100.0% · 7s left', 100],
    ];
    const jobs = [
      ...sizes.map(([total], i) => job(i + 1, 'cancelled', { total })),
      ...uploads.map(([total, sent, speed, eta], i) => job(100 + i, 'uploading', { total, sent, speed, eta })),
    ];
    const { page, problems } = await open(browser, state({ jobs }));
    const got = await blocks(page);

    const sizeShown = got.slice(0, sizes.length).map(b => b.lines[0].split(' · ')[1]);
    assert.deepEqual(sizeShown, sizes.map(s => s[1]));

    const upShown = got.slice(sizes.length).map(b => [b.lines[1], b.bar]);
    assert.deepEqual(upShown, uploads.map(u => [u[4], u[5]]));
    assertClean(problems);
    await page.close();
  });

  test('a verifying job has a full striped bar and a queued one its plain share', async () => {
    const { page, problems } = await open(browser, state({ jobs: [
      job(1, 'verifying', { total: 1000, sent: 10, phase: 'Verifica in corso sul server (hash di ogni file)' }),
      job(2, 'queued', { total: 1000, sent: 250 }),
      job(3, 'ok', { total: 1000, sent: 1000 }),
    ] }));
    const bars = await page.$$eval('#jobs .job', els => els.map(el => {
      const i = el.querySelector('.bar i');
      return i && { width: parseFloat(i.style.width), moving: getComputedStyle(i).animationName !== 'none' };
    }));
    assert.deepEqual(bars, [{ width: 100, moving: true }, { width: 25, moving: false }, null]);
    assertClean(problems);
    await page.close();
  });

  test('texts from the program are shown as text and never run', async () => {
    const img = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">';
    const name = '<img src=x onerror=alert(1)>.mov';
    const quote = `a"b' onmouseover="window.__pwned=1" & <i>`;
    const s = state({
      username: img, host: quote,
      account: { title: img, event: quote, expires: img },
      jobs: [
        job(1, 'queued', { name, source: quote, note: quote }),
        job(2, 'uploading', { name: quote, phase: img, current: img, total: 10, sent: 5 }),
        job(3, 'failed', { name: '', source: img, message: img }),
        job(4, 'error', { report: {
          status: 'error', summary: '<b>bold</b>' + img, bad_files: [img],
          messages: [{ level: 'error', text: img, path: quote }], dcp: null,
        } }),
        job(5, 'ok', { report: {
          status: 'ok', summary: img, messages: null, bad_files: null,
          dcp: [{ standard: img, cpls: [{ title: img, duration: quote, encrypted: true }] }],
        } }),
      ],
    });
    const { page, problems } = await open(browser, s);
    const dialogs = [];
    page.on('dialog', d => { dialogs.push(d.message()); d.dismiss(); });
    await page.waitForTimeout(600);

    const seen = await page.evaluate(() => ({
      pwned: window.__pwned,
      images: Array.from(document.querySelectorAll('img, main b, main :not(.bar) > i, #who *'), e => e.outerHTML),
      handlers: document.querySelectorAll('[onerror], [onmouseover]').length,
      who: document.getElementById('who').textContent,
      account: document.getElementById('accountCard').textContent,
      names: Array.from(document.querySelectorAll('.jn'), e => e.textContent),
      titles: Array.from(document.querySelectorAll('.jn'), e => e.title),
      note: document.querySelector('.note').value,
      text: document.getElementById('jobs').textContent,
    }));
    assert.equal(seen.pwned, undefined);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(seen.images, []);
    assert.equal(seen.handlers, 0);
    assert.equal(seen.who, `Signed in as ${img} · ${quote}`);
    assert.ok(seen.account.includes(img) && seen.account.includes(quote));
    assert.deepEqual(seen.names, [name, quote, img, 'job4', 'job5']);
    assert.deepEqual(seen.titles, seen.names);
    assert.equal(seen.note, quote);
    for (const t of ['<b>bold</b>' + img, 'CPL: ' + img + ' · ' + img + ' · ' + quote, img + ' ' + quote]) {
      assert.ok(seen.text.includes(t), 'shown as text: ' + t);
    }
    assertClean(problems);
    await page.close();
  });

  test('report block: summary colour, intact line, compositions, KDM reminder, at most 30 messages', async () => {
    const messages = [];
    for (let i = 0; i < 45; i++) {
      messages.push({ level: i % 3 === 0 ? 'warning' : 'error', text: 'problem ' + i, ...(i % 2 ? { path: 'reel' + i + '.mxf' } : {}) });
      messages.push({ level: 'info', text: 'note ' + i });
    }
    const dcp = [
      { standard: 'SMPTE', assets_checked: 5, cpls: [
        { title: 'Feature_FTR', duration: '01:48:32', encrypted: true },
        { title: 'Feature_FTR_EN', duration: '01:48:32', encrypted: false },
      ] },
      { standard: 'Interop', assets_checked: 2, cpls: [{ title: 'Teaser_TSR', duration: '00:01:10', encrypted: false }] },
    ];
    const report = (status, extra = {}) => ({ status, summary: 'summary ' + status, manifest_sha256: '', messages: null, bad_files: null, dcp: null, ...extra });
    const { page, problems } = await open(browser, state({ jobs: [
      job(1, 'ok', { report: report('ok', { dcp }) }),
      job(2, 'warning', { report: report('warning', { messages: [{ level: 'warning', text: 'w', path: '' }] }) }),
      job(3, 'error', { report: report('error', { messages, dcp, bad_files: ['a.mxf', 'b.mxf'] }) }),
      job(4, 'ok', { message: 'not shown', report: report('ok') }),
    ] }));
    const got = await blocks(page);
    assert.deepEqual(got[0].lines.slice(1), [
      'summary ok',
      'All files arrived intact. DCP verified: PKL hashes match.',
      'CPL: Feature_FTR · SMPTE · 01:48:32',
      'Encrypted DCP: remember to send the KDMs.',
      'CPL: Feature_FTR_EN · SMPTE · 01:48:32',
      'CPL: Teaser_TSR · Interop · 00:01:10',
    ]);
    assert.deepEqual(got[1].lines.slice(1), ['summary warning', 'All files arrived intact.', 'w']);
    assert.deepEqual(got[3].lines.slice(1), ['summary ok', 'All files arrived intact.']);

    // An error report: no intact line, no compositions, the first 30 error and
    // warning messages in order, path after the text.
    const items = await page.$$eval('#jobs .job:nth-child(3) li', els => els.map(li => ({
      text: li.textContent, color: getComputedStyle(li).color, code: li.querySelector('code')?.textContent ?? null,
    })));
    const want = messages.filter(m => m.level !== 'info').slice(0, 30);
    assert.deepEqual(items.map(i => i.text), want.map(m => m.text + (m.path ? ' ' + m.path : '')));
    assert.deepEqual(items.map(i => i.code), want.map(m => m.path ?? null));
    assert.ok(!got[2].lines.some(l => l.includes('intact') || l.startsWith('CPL')));

    const colors = await page.$$eval('#jobs .job .sum', els => els.map(e => getComputedStyle(e).color));
    const [okC, warnC, errC] = colors;
    assert.equal(new Set([okC, warnC, errC]).size, 3);
    assert.deepEqual(new Set(items.filter((_, i) => want[i].level === 'error').map(i => i.color)), new Set([errC]));
    assert.deepEqual(new Set(items.filter((_, i) => want[i].level === 'warning').map(i => i.color)), new Set([warnC]));
    assertClean(problems);
    await page.close();
  });

  test('each status gets its badge, its lines and its buttons in order', async () => {
    const bad = { status: 'error', summary: 'bad', manifest_sha256: '', messages: null, bad_files: ['a', 'b'], dcp: null };
    const jobs = [
      job(1, 'scanning', { name: '', source: 'D:\\in\\new', kind: '', files: 0, total: 0 }),
      job(2, 'queued', { kind: 'files', note: 'subtitles apart', message: 'DCP riconosciuto (ASSETMAP presente)' }),
      job(3, 'uploading', { phase: 'Caricamento', current: 'reel1.mxf', total: 2000, sent: 1000 }),
      job(4, 'verifying', { phase: 'In attesa della verifica sul server', current: 'not shown' }),
      job(5, 'ok', { files: 2 }),
      job(6, 'warning'),
      job(7, 'error', { report: bad }),
      job(8, 'error', { message: 'no report' }),
      job(9, 'failed', { message: 'network down' }),
      job(10, 'cancelled', { message: 'Caricamento annullato' }),
      job(11, 'running', { kind: 'other' }),
      // Waiting to try again: the error of the last attempt under the phase.
      job(12, 'uploading', { phase: 'Connessione interrotta, riprovo tra 10 s (tentativo 2/6)', current: 'reel1.mxf',
                             message: 'impossibile creare la cartella sul server: /job12: permesso negato' }),
      job(13, 'paused', { message: 'In pausa: riprende da quanto già caricato', total: 2000, sent: 500 }),
      // Waiting for the server: the time it has waited since and the next try.
      job(14, 'waiting', { phase: 'In attesa del server dalle 13:15', retry_in: 42, total: 2000, sent: 1000,
                           message: 'Connessione interrotta: il server non risponde' }),
    ];
    const { page, problems } = await open(browser, state({ jobs }));
    const got = await blocks(page);
    assert.deepEqual(got.map(b => [b.name, ...b.badges, '|', ...b.buttons]), [
      ['D:\\in\\new', 'Reading files', '|'],
      ['job2', 'FILE', 'Queued', '|', 'Remove'],
      ['job3', 'DCP', 'Uploading', '|', 'Pause', 'Cancel'],
      ['job4', 'DCP', 'Server verification', '|', 'Cancel'],
      ['job5', 'DCP', 'Verification OK', '|', 'Remove'],
      ['job6', 'DCP', 'OK with warnings', '|', 'Remove'],
      ['job7', 'DCP', 'Verification errors', '|', 'Re-upload failed files (2)', 'Remove'],
      ['job8', 'DCP', 'Verification errors', '|', 'Remove'],
      ['job9', 'DCP', 'Failed', '|', 'Retry', 'Remove'],
      ['job10', 'DCP', 'Cancelled', '|', 'Retry', 'Remove'],
      ['job11', 'FILE', 'running', '|'],
      ['job12', 'DCP', 'Uploading', '|', 'Pause', 'Cancel'],
      ['job13', 'DCP', 'Paused', '|', 'Resume', 'Remove'],
      ['job14', 'DCP', 'Waiting for the server', '|', 'Pause', 'Cancel'],
    ]);
    // The program's Italian texts stay, with their English meaning where known.
    assert.deepEqual(got.map(b => b.lines), [
      ['D:\\in\\new'],
      ['1 file · 1.00 KB · D:\\in\\job2', 'DCP riconosciuto (ASSETMAP presente) | DCP recognised (ASSETMAP found)',
       'input:subtitles apart'],
      ['1 file · 2.00 KB · D:\\in\\job3', '1.00 KB / 2.00 KB · 50.0%', 'Caricamento · reel1.mxf | Uploading'],
      ['1 file · 1.00 KB · D:\\in\\job4', 'In attesa della verifica sul server | Waiting for the server to verify the delivery'],
      ['2 files · 1.00 KB · D:\\in\\job5'],
      ['1 file · 1.00 KB · D:\\in\\job6'],
      ['1 file · 1.00 KB · D:\\in\\job7', 'bad'],
      ['1 file · 1.00 KB · D:\\in\\job8', 'no report'],
      ['1 file · 1.00 KB · D:\\in\\job9', 'network down'],
      ['1 file · 1.00 KB · D:\\in\\job10', 'Caricamento annullato | Upload cancelled'],
      ['1 file · 1.00 KB · D:\\in\\job11'],
      ['1 file · 1.00 KB · D:\\in\\job12', '0 B / 1.00 KB · 0.0%',
       'Connessione interrotta, riprovo tra 10 s (tentativo 2/6) · reel1.mxf | Connection lost, retrying in 10 s (attempt 2 of 6)',
       'Last error: impossibile creare la cartella sul server: /job12: permesso negato | ' +
       'Could not create the folder on the server: /job12: permission denied'],
      ['1 file · 2.00 KB · D:\\in\\job13', '500 B / 2.00 KB · 25.0%',
       'In pausa: riprende da quanto già caricato | Paused: it goes on from what is already uploaded'],
      ['1 file · 2.00 KB · D:\\in\\job14', '1.00 KB / 2.00 KB · 50.0%',
       'In attesa del server dalle 13:15 · next try in 42 s | Waiting for the server since 13:15',
       'Last error: Connessione interrotta: il server non risponde | Connection lost: the server does not answer'],
    ]);
    const msgColors = await page.$$eval('#jobs .job', els => [8, 9].map(i => {
      const lines = els[i - 1].querySelectorAll(':scope > div.sm:not(.ln)');
      return getComputedStyle(lines[lines.length - 1]).color;
    }));
    assert.notEqual(msgColors[0], msgColors[1], 'a failed job\'s message stands out from a muted one');
    // A queued job waits, but the queue already runs: nothing to start.
    assert.equal(await page.isDisabled('#startBtn'), true);
    assertClean(problems);
    await page.close();
  });

  test('the phases and the final refusals have their English meaning', async () => {
    const cases = [
      ['Preparazione', 'Preparing'],
      ['Invio del manifest', 'Sending the manifest'],
      ['Controllo file già caricato', 'Checking a file already uploaded'],
      ['Ripresa: controllo della parte già caricata: 12,4 di 150 GB',
       'Resuming: checking the part already uploaded: 12.4 of 150 GB'],
      ['il server non permette a questo account di scrivere in /Film: apertura di a.bin sul server non riuscita: /Film/a.bin: permesso negato',
       'The server does not let this account write in /Film: apertura di a.bin sul server non riuscita: /Film/a.bin: permission denied'],
      ['spazio insufficiente sul server: da inviare 3,1 MB, liberi 1,0 MB in /Film',
       'Not enough space on the server: 3.1 MB to send, 1.0 MB free in /Film'],
      ['i file D:\\in\\a\\b.bin e D:\\in\\a/b.bin andrebbero entrambi in a/b.bin sul server: rinominane uno',
       'The files D:\\in\\a\\b.bin and D:\\in\\a/b.bin would both go to a/b.bin on the server: rename one of them'],
      ['il disco del server è pieno (1,5 MB liberi in /Film): scrittura di a.bin interrotta',
       'The server\'s disk is full (1.5 MB free in /Film): scrittura di a.bin interrotta'],
      // What ended the last try, down to the network's own words.
      ['Connessione interrotta: scrittura di reel1.mxf interrotta: connessione al server chiusa',
       'Connection lost: writing reel1.mxf was cut short: connection to the server closed'],
      ['server non raggiungibile (127.0.0.1:2222): connection refused', 'server not reachable (127.0.0.1:2222): connection refused'],
      ['Connessione interrotta: nessuna risposta alla richiesta keep-alive', 'Connection lost: no answer to the keep-alive request'],
      ['Ripresa dopo il riavvio: riparte da quanto già caricato', 'Resumed after a restart: it goes on from what is already uploaded'],
      ['Verifica fallita: 2 errori', 'Verification failed: 2 errors'],
    ];
    const jobs = cases.map(([text], i) => i < 4 ? job(i + 1, 'uploading', { phase: text }) : job(i + 1, 'failed', { message: text }));
    const { page, problems } = await open(browser, state({ jobs }));
    const got = await blocks(page);
    assert.deepEqual(got.map(b => b.lines[b.lines.length - 1]), cases.map(([it, en]) => it + ' | ' + en));
    assertClean(problems);
    await page.close();
  });

  test('requests carry the token and JSON, actions post the job id and refresh', async () => {
    const { page, problems } = await open(browser, state({ jobs: [
      job(7, 'error', { report: { status: 'error', summary: 's', bad_files: ['x'], messages: null, dcp: null } }),
      job(8, 'uploading'), job(9, 'queued'), job(10, 'paused'),
    ] }));
    await fake.reset();
    const clicks = [['#jobs .job:nth-child(1) button >> nth=0', '/api/retry', 7],
                    ['#jobs .job:nth-child(1) button >> nth=1', '/api/remove', 7],
                    ['#jobs .job:nth-child(2) button >> nth=0', '/api/pause', 8],
                    ['#jobs .job:nth-child(2) button >> nth=1', '/api/cancel', 8],
                    ['#jobs .job:nth-child(3) button', '/api/remove', 9],
                    ['#jobs .job:nth-child(4) button >> nth=0', '/api/resume', 10],
                    ['#jobs .job:nth-child(4) button >> nth=1', '/api/remove', 10],
                    // Start only once nothing is being sent any more.
                    ['#startBtn', '/api/start', null, () => show(page, state({ jobs: [job(9, 'queued')] }))],
                    ['#logoutBtn', '/api/logout', null]];
    // Each click's own request must have arrived before the next click: two
    // on their way at once may reach the fake in either order. (The second
    // "/api/remove" would find the first one's in the log.)
    for (const [i, [sel, , , before]] of clicks.entries()) {
      if (before) await before();
      await page.click(sel);
      await waitFor(async () => (await fake.log()).filter(r => r.path !== '/api/state').length > i);
    }
    const log = await fake.log();
    const posts = log.filter(r => r.path !== '/api/state');
    assert.deepEqual(posts.map(r => [r.method, r.path, JSON.parse(r.body)]),
                     clicks.map(([, path, id]) => ['POST', path, id === null ? {} : { id }]));
    for (const r of log) {
      assert.equal(r.token, fake.token);
      assert.equal(r.content_type, 'application/json');
      if (r.path === '/api/state') assert.deepEqual([r.method, r.body], ['GET', null]);
    }
    assertClean(problems);
    await page.close();
  });

  test('a failed action is shown in an alert with the server\'s text', async () => {
    const { page, problems } = await open(browser, state({ busy: true, jobs: [job(1, 'queued')] }));
    await fake.reply('/api/logout', 400, { error: 'attendi la fine dei caricamenti' });
    const seen = [];
    page.once('dialog', d => { seen.push(d.type(), d.message()); d.accept(); });
    await page.click('#logoutBtn');
    await waitFor(async () => seen.length > 0);
    assert.deepEqual(seen, ['alert', 'attendi la fine dei caricamenti\n\nWait for the uploads to finish']);
    await fake.clearReply('/api/logout');
    assertClean(problems, 400);
    await page.close();
  });

  test('progress updates keep the same elements, so the bar glides and clicks land', async () => {
    const up = sent => state({ busy: true, jobs: [job(1, 'uploading', { total: 1000, sent, speed: 1e6, eta: 5 })] });
    const { page, problems } = await open(browser, up(100));
    await page.evaluate(() => {
      document.querySelector('.bar i').mark = 'bar';
      document.querySelector('#jobs button').mark = 'btn';
    });
    await show(page, up(600));
    const after = await page.evaluate(() => ({
      bar: document.querySelector('.bar i').mark,
      btn: document.querySelector('#jobs button').mark,
      width: document.querySelector('.bar i').style.width,
      transition: getComputedStyle(document.querySelector('.bar i')).transitionProperty,
    }));
    assert.deepEqual(after, { bar: 'bar', btn: 'btn', width: '60%', transition: 'width' });
    assertClean(problems);
    await page.close();
  });

  test('signed out: sign-in card, last user, errors kept in the card, password cleared on success', async () => {
    const { page, problems } = await open(browser, state({ logged_in: false, username: '', account: null, last_user: 'mario' }));
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('loginView').hidden, document.getElementById('mainView').hidden,
      document.getElementById('logoutBtn').hidden, document.getElementById('user').value,
      document.getElementById('who').textContent, document.getElementById('serverInfo').textContent,
      document.getElementById('loginErr').hidden,
    ]), [false, true, true, 'mario', 'sftp.marlivo.example', 'Server: sftp.marlivo.example', true]);

    // A slow refusal: the button waits with the connecting text.
    let release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/login', async route => { await held; await route.continue(); });
    await page.fill('#pass', 'wrong');
    await page.click('#loginBtn');
    await page.waitForFunction(() => document.getElementById('loginBtn').disabled);
    assert.equal(await page.textContent('#loginBtn'), 'Connecting…');
    release();
    await page.waitForSelector('#loginErr:not([hidden])');
    // The program's Italian refusal, and what it means in English.
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('loginErr').firstChild.textContent, document.querySelector('#loginErr .gl')?.textContent,
      document.getElementById('loginBtn').disabled,
      document.getElementById('loginBtn').textContent, document.getElementById('user').value,
      document.getElementById('pass').value,
    ]), ['Utente o password non validi, oppure account scaduto', 'Wrong username or password, or the account has expired',
         false, 'Sign in', 'mario', 'wrong']);
    await page.unroute('**/api/login');

    await page.fill('#pass', 'secret');
    await page.click('#loginBtn');
    await page.waitForSelector('#mainView:not([hidden])');
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('pass').value, document.getElementById('loginErr').hidden,
      document.getElementById('who').textContent, document.getElementById('logoutBtn').hidden,
    ]), ['', true, 'Signed in as mario · sftp.marlivo.example', false]);
    const login = (await fake.log()).find(r => r.path === '/api/login' && r.body.includes('secret'));
    assert.deepEqual(JSON.parse(login.body), { username: 'mario', password: 'secret' });
    assertClean(problems, 400);
    await page.close();
  });

  test('adding: errors of the path form and the choosers go to the add box, one per line', async () => {
    const { page, problems } = await open(browser, state({ jobs: null }));
    // [hidden, the program's text, its English meaning, the path field]
    const box = () => page.evaluate(() => {
      const b = document.getElementById('addErr');
      return [b.hidden, b.firstChild?.textContent ?? '', b.querySelector('.gl')?.textContent ?? null,
              document.getElementById('pathInput').value];
    });

    await fake.reply('/api/add', 400, { error: 'film: già in coda; reel: percorso vuoto' });
    await page.fill('#pathInput', 'D:\\film');
    await page.click('#pathForm button');
    await page.waitForSelector('#addErr:not([hidden])');
    assert.deepEqual(await box(), [false, 'film: già in coda; reel: percorso vuoto', 'film: already queued; reel: empty path', 'D:\\film']);

    await fake.reply('/api/add', 200, { added: 1, errors: ['film: già in coda', 'vuota: la cartella è vuota'] });
    await page.click('#pathForm button');
    await page.waitForFunction(() => document.getElementById('pathInput').value === '');
    assert.deepEqual(await box(), [false, 'film: già in coda\nvuota: la cartella è vuota',
                                   'film: already queued\nvuota: the folder is empty', '']);
    const lines = await page.$eval('#addErr', e => e.getClientRects()[0].height / parseFloat(getComputedStyle(e).lineHeight));
    assert.ok(lines >= 2, 'the errors stand on separate lines');

    // The box hides the moment the form is sent; the reply is back when the
    // field has been emptied.
    await fake.reply('/api/add', 200, { added: 2, errors: null });
    await page.fill('#pathInput', 'D:\\a');
    await page.click('#pathForm button');
    await page.waitForFunction(() => document.getElementById('pathInput').value === '');
    assert.equal(await page.isHidden('#addErr'), true);

    await fake.reply('/api/pick', 200, { added: 0, errors: ['x.mov: già in coda'] });
    await page.click('#pickFiles');
    await page.waitForSelector('#addErr:not([hidden])');
    assert.deepEqual((await box()).slice(0, 3), [false, 'x.mov: già in coda', 'x.mov: already queued']);

    await fake.reply('/api/pick', 400, { error: 'finestra di selezione non disponibile: no (incolla il percorso nel campo)' });
    await page.click('#pickFolder');
    await page.waitForFunction(() => document.getElementById('addErr').textContent.startsWith('finestra'));
    assert.deepEqual((await box()).slice(0, 3), [false, 'finestra di selezione non disponibile: no (incolla il percorso nel campo)',
                                                 'The selection window is not available: no (paste the path into the field)']);

    const log = await fake.log();
    assert.deepEqual(log.filter(r => r.path === '/api/pick').map(r => JSON.parse(r.body)), [{ type: 'files' }, { type: 'folder' }]);
    assert.deepEqual(log.filter(r => r.path === '/api/add').map(r => JSON.parse(r.body)),
                     [{ path: 'D:\\film' }, { path: 'D:\\film' }, { path: 'D:\\a' }]);
    await fake.reset();
    assertClean(problems, 400);
    await page.close();
  });

  test('adding: an action that ends after a later one began keeps the later one\'s errors and adds its own', async () => {
    const { page, problems } = await open(browser, state({ jobs: null }));
    const boxText = () => page.$eval('#addErr', b => b.hidden ? null : b.firstChild.textContent);
    const act = {
      '/api/add': {
        begin: async () => { await page.fill('#pathInput', 'D:\\film'); await page.click('#pathForm button'); },
        ended: () => page.waitForFunction(() => document.getElementById('pathInput').value === ''),
      },
      '/api/pick': {
        begin: () => page.click('#pickFiles'),
        ended: line => page.waitForFunction(t => document.getElementById('addErr').firstChild?.textContent.split('\n').includes(t), line),
      },
    };
    // [the slow request and its errors, the quick one and its errors, the box once both are back]
    const cases = [
      ['/api/add', null, '/api/pick', ['x.mov: già in coda'], 'x.mov: già in coda'],
      ['/api/pick', ['y.mov: già in coda'], '/api/add', ['film: già in coda'], 'film: già in coda\ny.mov: già in coda'],
    ];
    for (const [slow, slowErrors, quick, quickErrors, shown] of cases) {
      await fake.reply(slow, 200, { added: 1, errors: slowErrors });
      await fake.reply(quick, 200, { added: 1, errors: quickErrors });
      let release;
      const held = new Promise(r => { release = r; });
      await page.route('**' + slow, async route => { await held; await route.continue(); });
      await act[slow].begin();
      await act[quick].begin();
      await act[quick].ended(quickErrors[0]);
      release();
      await act[slow].ended(slowErrors?.[0]);
      assert.equal(await boxText(), shown, slow + ' answering last');
      await page.unroute('**' + slow);
    }
    await fake.reset();
    assertClean(problems);
    await page.close();
  });

  test('while a note is edited the list stays put, the start button follows, leaving saves it', async () => {
    const { page, problems } = await open(browser, state({ jobs: [job(1, 'queued', { note: 'old' }), job(2, 'ok')] }));
    await page.click('.note');
    await page.fill('.note', 'typed by hand');
    await show(page, state({ busy: true, jobs: [job(1, 'uploading'), job(2, 'ok'), job(3, 'scanning')] }));
    assert.equal(await page.isDisabled('#startBtn'), true);
    assert.deepEqual((await blocks(page)).map(b => b.badges.at(-1)), ['Queued', 'Verification OK']);
    assert.equal(await page.inputValue('.note'), 'typed by hand');

    await fake.reset();
    await page.click('#queue');  // leave the field
    await page.waitForFunction(() => document.querySelectorAll('#jobs .job').length === 3);
    // The list is redrawn as soon as the field is left, maybe before the note
    // has reached the program.
    await waitFor(async () => (await fake.log()).some(r => r.path === '/api/note'));
    const note = (await fake.log()).find(r => r.path === '/api/note');
    assert.deepEqual(JSON.parse(note.body), { id: 1, note: 'typed by hand' });
    assertClean(problems);
    await page.close();
  });

  test('account card, empty queue and placeholders', async () => {
    const { page, problems } = await open(browser, state({
      account: { title: 'Aurora Film', event: 'Festival', expires: '2025-09-30' }, jobs: null,
    }));
    assert.deepEqual(await page.$eval('#accountCard', e => [e.hidden, Array.from(e.children, c => c.textContent)]),
                     [false, ['Delivery for · Festival', 'Aurora Film', 'access valid until 9/30/2025']]);
    assert.equal(await page.textContent('#jobs'), 'Nothing queued: add the DCP folder or the files to upload.');
    assert.equal(await page.isDisabled('#startBtn'), true);
    assert.match(await page.getAttribute('#pathInput', 'placeholder'), /^\/Volumes\/.+_OV$/);

    await show(page, state({ account: { title: 'Aurora Film' }, jobs: [] }));
    assert.deepEqual(await page.$eval('#accountCard', e => Array.from(e.children, c => c.textContent)),
                     ['Delivery for', 'Aurora Film']);
    await show(page, state({ account: { title: '', event: 'x' } }));
    assert.equal(await page.isHidden('#accountCard'), true);
    await show(page, state({ logged_in: false, account: { title: 'Aurora Film' } }));
    assert.equal(await page.isHidden('#accountCard'), true);
    assertClean(problems);
    await page.close();

    const win = await browser.newPage();
    await win.page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'Win32' }));
    await win.page.goto(fake.url());
    await waitDrawn(win.page);
    assert.match(await win.page.getAttribute('#pathInput', 'placeholder'), /^[A-Z]:\\.+_OV$/);
    assertClean(win.problems);
    await win.page.close();
  });

  test('the path field draws every underscore of the example path and of a typed one', async () => {
    const { page, problems } = await open(browser, state({ jobs: null }));
    const shot = () => page.locator('#pathInput').screenshot({ animations: 'disabled', caret: 'hide' });
    for (const prop of ['placeholder', 'value']) {
      if (prop === 'value') await page.fill('#pathInput', '/Volumes/DCP/Typed_FTR_F_IT-XX_51_2K_20250314_SMPTE_OV');
      const underscores = (await page.$eval('#pathInput', (e, p) => e[p], prop)).split('_').length - 1;
      assert.ok(underscores >= 5, prop);
      const drawn = await shot();
      // The same text with spaces for underscores must look clearly different.
      await page.$eval('#pathInput', (e, p) => { e[p] = e[p].replaceAll('_', ' '); }, prop);
      const inked = await strongPixelDiff(browser, drawn, await shot());
      assert.ok(inked >= underscores, `underscores of the ${prop}: ${inked} pixels tell them from spaces`);
    }
    assertClean(problems);
    await page.close();
  });

  test('a failed poll shows its text in the footer and leaves the page as it was', async () => {
    const { page, problems } = await open(browser, state({ jobs: [job(1, 'queued')] }));
    await fake.fail(500, 'servizio non disponibile');
    await page.waitForFunction(() => document.getElementById('foot').textContent === 'servizio non disponibile');
    assert.equal(await page.isVisible('#jobs .job'), true);
    await fake.fail(null);
    await page.waitForFunction(() => document.getElementById('foot').textContent.startsWith('Marlivo Uploader'));
    assertClean(problems, 500);
    await page.close();
  });

  test('replies cut off half-way count as a program that stopped: the notice, not an empty page', async () => {
    const { page, problems } = await open(browser, state({ jobs: [job(1, 'queued')] }));
    await fake.stall();
    await page.waitForSelector('#notice:not([hidden])', { timeout: 20000 });
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('noticeTitle').textContent, document.getElementById('mainView').hidden,
      document.getElementById('loginView').hidden, document.querySelector('#jobs .job button').disabled,
    ]), ['Marlivo Uploader is not answering', false, true, true]);
    await fake.fail(null);
    await page.waitForSelector('#notice', { state: 'hidden', timeout: 10000 });
    assert.equal(await page.$eval('#jobs .job button', b => b.disabled), false);
    assertClean(problems);
    await page.close();
  });

  test('quitting asks first while busy, then leaves only the closing card', async () => {
    const { page, problems } = await open(browser, state({ busy: true, jobs: [job(1, 'uploading')] }));
    await fake.reset();
    const seen = [];
    page.once('dialog', d => { seen.push(d.type(), d.message()); d.dismiss(); });
    await page.click('#quitBtn');
    await page.waitForTimeout(300);
    assert.deepEqual(seen, ['confirm', 'Uploads are in progress. Quit anyway? The queue is kept: at the next start, once you sign in, it resumes where it stopped.']);
    assert.equal((await fake.log()).some(r => r.path === '/api/quit'), false);
    assert.equal(await page.isVisible('#mainView'), true);

    page.once('dialog', d => d.accept());
    await page.click('#quitBtn');
    await page.waitForSelector('.closing');
    assert.equal(await page.evaluate(() => document.body.innerText.trim().replace(/\s+/g, ' ')),
                 'Marlivo Uploader Marlivo Uploader has closed. The queue is kept: at the next start, once you sign in, ' +
                 'it resumes where it stopped. You can close this tab.');
    const quit = (await fake.log()).find(r => r.path === '/api/quit');
    assert.deepEqual([quit.method, JSON.parse(quit.body)], ['POST', {}]);

    // The page stops polling, and closing the tab no longer asks anything.
    let polls = 0;
    page.on('request', r => { if (r.url().endsWith('/api/state')) polls++; });
    await page.waitForTimeout(1500);
    assert.equal(polls, 0);
    let asked = false;
    page.on('dialog', d => { asked = true; d.accept(); });
    const gone = page.waitForEvent('close');
    await page.close({ runBeforeUnload: true });
    await gone;
    assert.equal(asked, false);
    assertClean(problems);
  });

  test('an idle quit asks nothing; a busy tab asks before it is closed', async () => {
    const idle = await open(browser, state({ busy: false }));
    let asked = false;
    idle.page.on('dialog', d => { asked = true; d.dismiss(); });
    await idle.page.click('#quitBtn');
    await idle.page.waitForSelector('.closing');
    assert.equal(asked, false);
    await idle.page.close();

    const busy = await open(browser, state({ busy: true, jobs: [job(1, 'verifying')] }));
    await busy.page.click('#queue');  // the browser asks only on a page the user has touched
    const dialog = busy.page.waitForEvent('dialog');
    const gone = busy.page.waitForEvent('close');
    await busy.page.close({ runBeforeUnload: true });
    const d = await dialog;
    assert.equal(d.type(), 'beforeunload');
    await d.accept();
    await gone;
    assertClean(idle.problems);
    assertClean(busy.problems);
  });

  test('the token leaves the address bar, survives a reload, and a fresh tab has none', async () => {
    const { page, problems } = await open(browser, state({ jobs: null }));
    assert.equal(page.url(), fake.origin + '/');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('t')), fake.token);
    await fake.reset();
    await page.reload();
    await waitDrawn(page);
    assert.equal(await page.isVisible('#mainView'), true);
    const log = await fake.log();
    assert.ok(log.length > 0 && log.every(r => r.token === fake.token));
    // only this origin was contacted
    const foreign = await page.evaluate(() => performance.getEntriesByType('resource').map(e => e.name)
      .filter(n => !n.startsWith(location.origin + '/')));
    assert.deepEqual(foreign, []);
    assertClean(problems);
    await page.close();

    const fresh = await open(browser, null, { token: false });
    await fresh.page.waitForFunction(() => document.getElementById('foot').textContent === 'The program refused this tab.');
    assert.deepEqual(await fresh.page.evaluate(() => [
      document.getElementById('loginView').hidden, document.getElementById('mainView').hidden]), [true, true]);
    // A tab on the bare address never had a session: it says how to reach
    // the page, not that a session has closed.
    assert.equal(await fresh.page.textContent('#noticeTitle'), 'This tab is not connected to the program');
    assert.match(await fresh.page.textContent('#noticeText'), /start Marlivo Uploader again: the program already running opens a new tab/);
    assertClean(fresh.problems, 403);
    await fresh.page.close();
  });
});

// --- layout and accessibility ------------------------------------------------------

describe('layout and accessibility', () => {
  const LONG = 'LaValle_FTR-1_F_IT-XX_IT_51_2K_AURF_20250612_LAB_SMPTE_OV_Versione_Definitiva_Restaurata_VF';
  const DEEP = '/Volumes/Archivio_Consegne_2025/Distribuzione/Festival_Selezione_Ufficiale/' + LONG + '/reel_ausiliario_non_trovato';

  // [viewport width, locale]
  for (const [width, locale] of [[375, 'en-US'], [375, 'it-IT'], [1120, 'en-US']]) {
    test(`at ${width} px (${locale}) long names keep their end and nothing runs off the side`, async () => {
      const browser = await launchBrowser({ locale, viewport: { width, height: 800 } });
      try {
        const { page, problems } = await open(browser, state({ jobs: [
          job(1, 'queued', { name: LONG, source: '/Volumes/DCP/' + LONG }),
          job(2, 'failed', { name: '', kind: '', files: 0, source: DEEP,
                             message: `impossibile leggere ${DEEP}: file o cartella inesistente` }),
          job(3, 'uploading', { name: LONG + '_2', phase: 'Connessione interrotta, riprovo tra 60 s (tentativo 5/6)',
                                current: LONG + '_j2c_r01.mxf', message: 'impossibile creare la cartella sul server: /' + LONG + ': permesso negato' }),
        ] }));
        const seen = await page.evaluate(() => {
          const inView = el => {
            // The box of the text's last three characters lies inside the page and inside el.
            const text = el.firstChild.nodeType === 3 ? el : el;
            const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
            let last = null;
            for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.textContent.trim()) last = n;
            const r = document.createRange();
            r.setStart(last, Math.max(0, last.length - 3));
            r.setEnd(last, last.length);
            const t = r.getBoundingClientRect(), box = el.getBoundingClientRect();
            return t.width > 0 && t.right <= innerWidth && t.right <= box.right + 0.5 && t.bottom <= box.bottom + 0.5;
          };
          return {
            overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
            names: Array.from(document.querySelectorAll('#jobs .jn'), e => [e.textContent.slice(-3), inView(e)]),
            sources: Array.from(document.querySelectorAll('#jobs .meta code'), e => inView(e)),
          };
        });
        assert.deepEqual(seen, { overflow: 0, names: [['_VF', true], ['ato', true], ['F_2', true]], sources: [true, true, true] });
        assertClean(problems);
        await page.close();
      } finally {
        await browser.close();
      }
    });
  }

  // The header's controls, measured by their boxes: the account's buttons
  // side by side on one row, the language beside the brand, nothing cut off
  // at the side and nothing on top of anything else. [width, locale, user]
  for (const [width, locale, user] of [[375, 'it-IT', 'aurora.film'], [375, 'en-US', 'aurora.film'],
                                       [375, 'it-IT', 'distribuzione.festival.internazionale.cinema.2025'],
                                       [768, 'it-IT', 'aurora.film'], [1120, 'it-IT', 'aurora.film']]) {
    test(`at ${width} px (${locale}, ${user.length} characters of user name) the header's buttons sit on one row`, async () => {
      const browser = await launchBrowser({ locale, viewport: { width, height: 800 } });
      try {
        const { page, problems } = await open(browser, state({ username: user }));
        for (const signedIn of [true, false]) {
          if (!signedIn) await show(page, state({ logged_in: false, username: '' }));
          const m = await page.evaluate(() => {
            const box = id => { const r = document.getElementById(id).getBoundingClientRect();
                                return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
            const ids = ['who', 'langSel', 'quitBtn'].concat(document.getElementById('logoutBtn').hidden ? [] : ['logoutBtn']);
            const boxes = Object.fromEntries(ids.map(id => [id, box(id)]));
            const brand = document.querySelector('.top .brand').getBoundingClientRect();
            boxes.brand = { top: brand.top, bottom: brand.bottom, left: brand.left, right: brand.right };
            return { boxes, width: innerWidth, overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth };
          });
          const b = m.boxes, where = `${signedIn ? 'signed in' : 'signed out'}: ${JSON.stringify(b)}`;
          const sameRow = (x, y) => x.top < y.bottom && y.top < x.bottom;
          assert.equal(m.overflow, 0, where);
          for (const [k, r] of Object.entries(b)) assert.ok(r.left >= 0 && r.right <= m.width, `${k} off the side, ${where}`);
          if (signedIn) {
            assert.equal(b.logoutBtn.top, b.quitBtn.top, where);
            assert.ok(b.logoutBtn.right <= b.quitBtn.left, where);
          }
          assert.ok(sameRow(b.brand, b.langSel), where);
          // The quit button is never alone on a row: the name (or the
          // sign-out button) shares it.
          assert.ok(sameRow(b.quitBtn, signedIn ? b.logoutBtn : b.who), where);
          const keys = Object.keys(b);
          for (const [i, k] of keys.entries()) for (const l of keys.slice(i + 1)) {
            const x = b[k], y = b[l];
            const overlap = sameRow(x, y) && x.left < y.right && y.left < x.right;
            assert.ok(!overlap, `${k} and ${l} overlap, ${where}`);
          }
        }
        assertClean(problems);
        await page.close();
      } finally {
        await browser.close();
      }
    });
  }

  // axe-core's WCAG 2 A and AA rules, in both colour schemes, signed out and
  // signed in, on both kinds of notice too.
  test('the page passes axe-core\'s WCAG 2 A/AA rules in light and dark, signed out and signed in', async () => {
    const axe = await readFile(AXE, 'utf8');
    const states = [
      ['signed out, refused', 'signed_out_last_user', async page => {
        await page.fill('#pass', 'wrong');
        await page.click('#loginBtn');
        await page.waitForSelector('#loginErr:not([hidden])');
      }],
      ['queue', 'queue'],
      ['report', 'report'],
      ['program not answering', 'queue', async page => {
        await page.route('**/api/state', r => r.abort('connectionrefused'));
        await page.waitForSelector('#notice:not([hidden])', { timeout: 10000 });
      }],
    ];
    for (const locale of ['en-US', 'it-IT']) {
      const browser = await launchBrowser({ locale });
      try {
        for (const [name, scenario, step] of states) {
          await fake.reset();
          await fake.scenario(scenario);
          const { page } = await browser.newPage();
          await page.goto(fake.url());
          await waitDrawn(page);
          if (step) await step(page);
          await page.addScriptTag({ content: axe });
          for (const colorScheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
            await page.waitForTimeout(250);  // colour transitions
            const found = await page.evaluate(async () => {
              const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } });
              return r.violations.map(v => v.id + ': ' + v.nodes.map(n => n.target.join(' ') + ' ' + n.failureSummary).join(' / '));
            });
            assert.deepEqual(found, [], `${locale} ${colorScheme} ${name}`);
          }
          await page.close();
        }
      } finally {
        await browser.close();
      }
    }
    await fake.reset();
  });
});

// --- language ---------------------------------------------------------------------

describe('language follows the browser', () => {
  const cases = [
    // [locale, language override, lang attribute, sign-in title, quit text, date]
    ['it-IT', null, 'it', 'Accedi', 'Chiudi app', 'accesso valido fino al 30/09/2025'],
    ['it', null, 'it', 'Accedi', 'Chiudi app', 'accesso valido fino al 30/09/2025'],
    ['en-US', null, 'en', 'Sign in', 'Quit app', 'access valid until 9/30/2025'],
    ['de', null, 'en', 'Sign in', 'Quit app', 'access valid until 30.9.2025'],
    ['en-US', '', 'en', 'Sign in', 'Quit app', null],
  ];
  for (const [locale, override, lang, title, quit, date] of cases) {
    test(`${locale}${override === null ? '' : ' without a language'} → ${lang}`, async () => {
      const browser = await launchBrowser({ locale, colorScheme: 'dark' });
      try {
        const { page, problems } = await browser.newPage();
        if (override !== null) {
          await page.addInitScript(v => Object.defineProperty(Navigator.prototype, 'language', { get: () => v }), override);
        }
        await fake.setState(state({ logged_in: false, account: null }));
        await page.goto(fake.url());
        await waitDrawn(page);
        assert.deepEqual(await page.evaluate(() => [
          document.documentElement.lang, document.getElementById('loginTitle').textContent,
          document.getElementById('quitBtn').textContent,
        ]), [lang, title, quit]);
        if (date) {
          await show(page, state({ account: { title: 'T', expires: '2025-09-30' } }));
          assert.equal(await page.$eval('#accountCard', e => e.lastElementChild.textContent), date);
        }
        assertClean(problems);
      } finally {
        await browser.close();
      }
    });
  }
});

// Counts the pixels in which two screenshots of the same size differ by more
// than faint anti-aliasing: at least 48 of 255 in some channel. Decoded in a
// blank tab, since the page's content-security policy allows no data images.
async function strongPixelDiff(browser, a, b) {
  const scratch = await browser.context.newPage();
  try {
    return await scratch.evaluate(async ([a, b]) => {
      const pixels = async png => {
        const img = new Image();
        img.src = 'data:image/png;base64,' + png;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.width;
        c.height = img.height;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        return g.getImageData(0, 0, c.width, c.height).data;
      };
      const [p, q] = [await pixels(a), await pixels(b)];
      if (p.length !== q.length) return Infinity;
      let n = 0;
      for (let i = 0; i < p.length; i += 4) {
        if (Math.max(Math.abs(p[i] - q[i]), Math.abs(p[i + 1] - q[i + 1]), Math.abs(p[i + 2] - q[i + 2])) >= 48) n++;
      }
      return n;
    }, [a.toString('base64'), b.toString('base64')]);
  } finally {
    await scratch.close();
  }
}

// --- an invalid configuration file ---------------------------------------------

describe('invalid configuration file', () => {
  const bad = { path: 'C:\\Marlivo\\marlivo-uploader.json', error: 'riga 3: virgola di troppo' };
  for (const [locale, lines] of [
    ['en-US', ['The configuration file is not valid, so signing in is disabled. Correct it and start the program again.',
               'File: C:\\Marlivo\\marlivo-uploader.json', 'Reason: riga 3: virgola di troppo']],
    ['it-IT', ["Il file di configurazione non è valido, perciò l'accesso è disattivato. Correggilo e avvia di nuovo il programma.",
               'File: C:\\Marlivo\\marlivo-uploader.json', 'Motivo: riga 3: virgola di troppo']],
  ]) {
    test(`${locale}: the sign-in card shows the file and the reason, names no server and sends no sign-in`, async () => {
      const browser = await launchBrowser({ locale });
      try {
        const { page, problems } = await open(browser, state({ logged_in: false, username: '', last_user: 'mario',
                                                                config_error: bad }));
        assert.deepEqual(await page.evaluate(() => [
          document.getElementById('loginView').hidden, document.getElementById('configErr').hidden,
          document.getElementById('configErr').innerText.split('\n'), document.getElementById('loginBtn').disabled,
          document.getElementById('serverInfo').textContent, document.getElementById('who').textContent,
        ]), [false, false, lines, true, '', '']);
        await fake.reset();
        await page.fill('#pass', 'secret');
        await page.press('#pass', 'Enter');
        await page.click('#loginBtn', { force: true });
        await show(page, state({ logged_in: false, username: '', last_user: 'mario', config_error: bad }));
        assert.equal((await fake.log()).some(r => r.path === '/api/login'), false);
        assert.equal(await page.evaluate(() => document.getElementById('loginBtn').disabled), true);
        assertClean(problems);
        await page.close();
      } finally {
        await browser.close();
      }
    });
  }
});

async function waitFor(check, ms = 5000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise(r => setTimeout(r, 50));
  }
}

// --- progress of the queue: retries, stalls, the overall line, the tab, notifications ----

// A recording stand-in for the browser's notifications: the permission the
// user would give (or not) on the click, and every notification shown.
function stubNotifications(page, answer) {
  return page.addInitScript(a => {
    window.shown = [];
    window.asked = 0;
    window.Notification = class {
      constructor(title, opts) { window.shown.push({ title, body: opts && opts.body }); }
      static permission = 'default';
      static async requestPermission() { window.asked++; window.Notification.permission = a; return a; }
    };
  }, answer);
}

describe('progress of the queue', () => {
  let en, it;
  before(async () => {
    en = await launchBrowser({ locale: 'en-US' });
    it = await launchBrowser({ locale: 'it-IT' });
    await en.context.grantPermissions(['notifications']);
  });
  after(async () => { await en?.close(); await it?.close(); });

  test('a retrying job has its own badge and colour, a moving countdown and no rate or time left', async () => {
    const retrying = extra => job(1, 'uploading', {
      phase: 'Connessione interrotta, riprovo tra 30 s (tentativo 1/6)', total: 2000, sent: 1000,
      speed: 5e6, eta: 500, message: 'Connessione interrotta: il server non risponde', ...extra });
    const { page, problems } = await open(en, state({ jobs: [retrying({ retry_in: 30 })] }));
    let [b] = await blocks(page);
    assert.deepEqual(b.badges, ['DCP', 'Retrying']);
    assert.deepEqual(b.lines.slice(1, 3), ['1.00 KB / 2.00 KB · 50.0%',
      'Connessione interrotta, riprovo tra 30 s (tentativo 1/6) | Connection lost, retrying in 30 s (attempt 1 of 6)']);
    const colour = sel => page.$eval(sel, e => getComputedStyle(e).color);
    assert.equal(await page.$eval('#jobs .job', e => e.className), 'job c-retrying');
    const warn = await colour('#jobs .job .sb');
    await show(page, state({ jobs: [retrying({ retry_in: 29 })] }));
    [b] = await blocks(page);
    assert.equal(b.lines[2], 'Connessione interrotta, riprovo tra 29 s (tentativo 1/6) | Connection lost, retrying in 29 s (attempt 1 of 6)');
    // Sending again: the ordinary badge in its own colour, with rate and time left.
    await show(page, state({ jobs: [retrying({ retry_in: 0, phase: 'Caricamento', message: '' })] }));
    [b] = await blocks(page);
    assert.deepEqual(b.badges, ['DCP', 'Uploading']);
    assert.equal(b.lines[1], '1.00 KB / 2.00 KB · 50.0% · 40 Mbit/s · 8m 20s left');
    assert.notEqual(await colour('#jobs .job .sb'), warn);
    // A rate that has died away is no figure, and there is no time left without one.
    await show(page, state({ jobs: [job(1, 'uploading', { total: 2000, sent: 1000, speed: 30, eta: 0 })] }));
    [b] = await blocks(page);
    assert.equal(b.lines[1], '1.00 KB / 2.00 KB · 50.0%');
    assertClean(problems);
    await page.close();
  });

  test('an uploading job counts the connections that carry it, beside the rate and in its bar\'s value, in both languages', async () => {
    const up = extra => job(1, 'uploading', { total: 2000, sent: 1000, speed: 5e6, eta: 500, ...extra });
    // [browser, job, figures line, the bar's value text]
    const cases = [
      [en, up({ connections: 4 }), '1.00 KB / 2.00 KB · 50.0% · 40 Mbit/s · 4 connections · 8m 20s left', '50%, 1 of 2 KB, 4 connections'],
      [en, up({ connections: 1 }), '1.00 KB / 2.00 KB · 50.0% · 40 Mbit/s · 1 connection · 8m 20s left', '50%, 1 of 2 KB, 1 connection'],
      [it, up({ connections: 4 }), '1.00 KB / 2.00 KB · 50.0% · 40 Mbit/s · 4 connessioni · 8m 20s rimanenti', '50 %, 1 di 2 KB, 4 connessioni'],
      [it, up({ connections: 1 }), '1.00 KB / 2.00 KB · 50.0% · 40 Mbit/s · 1 connessione · 8m 20s rimanenti', '50 %, 1 di 2 KB, 1 connessione'],
      // None carries it (between files, before the first is dialled), or
      // the job is not sending: no count, whatever the field says.
      [en, up({ connections: 0 }), '1.00 KB / 2.00 KB · 50.0% · 40 Mbit/s · 8m 20s left', '50%, 1 of 2 KB'],
      [en, up({ connections: 3, retry_in: 12, phase: 'Connessione interrotta, riprovo tra 12 s (tentativo 1/6)' }),
       '1.00 KB / 2.00 KB · 50.0%', '50%, 1 of 2 KB'],
      [en, job(1, 'paused', { total: 2000, sent: 1000, connections: 3 }), '1.00 KB / 2.00 KB · 50.0%', '50%, 1 of 2 KB'],
      [it, job(1, 'waiting', { total: 2000, sent: 1000, connections: 3 }), '1.00 KB / 2.00 KB · 50.0%', '50 %, 1 di 2 KB'],
      [en, job(1, 'verifying', { total: 2000, sent: 2000, connections: 3 }), null, 'Server verification'],
    ];
    for (const [browser, j, figures, value] of cases) {
      const { page, problems } = await open(browser, state({ jobs: [j] }));
      const seen = await page.$eval('#jobs .job', el => [el.querySelector('.fig')?.textContent ?? null,
                                                          el.querySelector('.bar').getAttribute('aria-valuetext')]);
      assert.deepEqual(seen, [figures, value], `${j.status} ${JSON.stringify(j)}`);
      assertClean(problems);
      await page.close();
    }

    // The count changing while the file goes is not said in the live region:
    // it is there for changes of status.
    const { page, problems } = await open(en, state({ jobs: [up({ connections: 4 })] }));
    await page.evaluate(() => {
      window.liveTexts = [];
      const live = document.getElementById('live');
      new MutationObserver(() => window.liveTexts.push(live.textContent))
        .observe(live, { childList: true, characterData: true, subtree: true });
    });
    for (const n of [6, 8, 6, 0, 2]) await show(page, state({ jobs: [up({ connections: n })] }));
    assert.equal(await page.$eval('#jobs .job .fig', e => e.textContent), '1.00 KB / 2.00 KB · 50.0% · 40 Mbit/s · 2 connections · 8m 20s left');
    assert.deepEqual(await page.evaluate(() => window.liveTexts), []);
    assertClean(problems);
    await page.close();
  });

  const queue = (eta, speed) => [
    job(1, 'ok', { total: 1e9, sent: 1e9 }),
    job(2, 'warning', { total: 1e9, sent: 1e9 }),
    job(3, 'uploading', { total: 1e9, sent: 4e8, speed, eta }),
    job(4, 'queued', { total: 1e9 }),
    job(5, 'failed', { total: 1e9 }),
    job(6, 'cancelled', { total: 1e9, sent: 5e8 }),
  ];

  test('the overall line and the tab title, in English and Italian', async () => {
    const cases = [
      // Past midnight the end names its day too.
      [en, /^2 of 5 delivered · 2\.4 of 5 GB · expected to finish at (?:[A-Z][a-z]{2},? )?\d{1,2}:\d\d\s?[AP]M$/,
       '2 of 5 delivered · 2.4 of 5 GB'],
      [it, /^2 di 5 consegnate · 2,4 di 5 GB · fine prevista alle (?:[a-z]{3},? )?\d\d:\d\d$/, '2 di 5 consegnate · 2,4 di 5 GB'],
    ];
    for (const [browser, steady, unsteady] of cases) {
      const { page, problems } = await open(browser, state({ jobs: queue(60, 1e7) }));
      const overall = () => page.$eval('#overall', e => e.hidden ? null : e.textContent);
      assert.match(await overall(), steady);
      // 1.6 GB left at 10 MB/s: 160 s from now.
      const end = Number(/:(\d\d)/.exec(await overall())[1]);
      const m = await page.evaluate(() => [new Date(Date.now() + 160000 - 5000).getMinutes(),
                                           new Date(Date.now() + 160000).getMinutes()]);
      assert.ok(m.includes(end), end + ' vs ' + m);
      assert.equal(await page.title(), '48% · Marlivo Uploader');
      // No steady rate: no end time.
      await show(page, state({ jobs: queue(0, 1e7) }));
      assert.equal(await overall(), unsteady);
      // Nothing uploading: the plain title; nothing listed: no line.
      await show(page, state({ jobs: queue(0, 0).map(j => j.id === 3 ? { ...j, status: 'paused' } : j) }));
      assert.equal(await page.title(), 'Marlivo Uploader');
      await show(page, state({ jobs: null }));
      assert.equal(await overall(), null);
      assertClean(problems);
      await page.close();
    }
  });

  test('a notification for each delivery that ends, once the user allows it', async () => {
    const { page, problems } = await en.newPage();
    await stubNotifications(page, 'granted');
    await fake.setState(state({ jobs: [job(1, 'uploading'), job(2, 'verifying'), job(3, 'ok')] }));
    await page.goto(fake.url());
    await waitDrawn(page);
    assert.equal(await page.isVisible('#notifyBtn'), true);
    assert.equal(await page.textContent('#notifyBtn'), 'Notify me');
    // Before the permission: nothing.
    await show(page, state({ jobs: [job(1, 'verifying'), job(2, 'failed', { message: 'x' }), job(3, 'ok')] }));
    assert.deepEqual(await page.evaluate(() => window.shown), []);
    await page.click('#notifyBtn');
    await page.waitForFunction(() => document.getElementById('notifyBtn').hidden);
    assert.equal(await page.evaluate(() => window.asked), 1);
    const report = { status: 'ok', summary: 'Verifica completata: 1 file integro', manifest_sha256: '', messages: null,
                     bad_files: null, dcp: null };
    await show(page, state({ jobs: [job(1, 'ok', { report }), job(2, 'failed', { message: 'x' }), job(3, 'ok')] }));
    await show(page, state({ jobs: [job(1, 'ok', { report }), job(2, 'failed', { message: 'x' }), job(3, 'ok')] }));
    assert.deepEqual(await page.evaluate(() => window.shown),
                     [{ title: 'job1: Verification OK', body: 'Verifica completata: 1 file integro\n\nVerification OK: 1 file intact' }]);
    assertClean(problems);
    await page.close();

    // Refused: the control goes, and the page works as before.
    const no = await en.newPage();
    await stubNotifications(no.page, 'denied');
    await fake.setState(state({ jobs: [job(1, 'uploading')] }));
    await no.page.goto(fake.url());
    await waitDrawn(no.page);
    await no.page.click('#notifyBtn');
    await no.page.waitForFunction(() => document.getElementById('notifyBtn').hidden);
    await show(no.page, state({ jobs: [job(1, 'failed', { message: 'x' })] }));
    assert.deepEqual(await no.page.evaluate(() => window.shown), []);
    assertClean(no.problems);
    await no.page.close();
  });
});

// --- upload limit -------------------------------------------------------------------

describe('upload limit', () => {
  // Nanoseconds since 1970 of a local time in the browser's zone.
  const localNs = (page, y, mo, d, h, mi) => page.evaluate(a => new Date(a[0], a[1] - 1, a[2], a[3], a[4]).getTime() * 1e6,
                                                          [y, mo, d, h, mi]);
  const office = { limit_mbit: 40, limit_days: ['mon', 'tue', 'wed', 'thu', 'fri'], limit_from: '09:00', limit_to: '19:00' };
  const form = page => page.evaluate(() => ({
    mbit: document.getElementById('limitMbit').value,
    window: document.getElementById('limitWindow').checked,
    whenHidden: document.getElementById('limitWhen').hidden,
    days: Array.from(document.querySelectorAll('#limitForm input[data-day]:checked'), b => b.dataset.day),
    from: document.getElementById('limitFrom').value,
    to: document.getElementById('limitTo').value,
    now: document.getElementById('limitNow').textContent,
  }));

  for (const [locale, inForce, notInForce, none] of [
    ['en-US', 'In force now: 40 Mbit/s · until Mon 19:00', 'No limit in force now · limit starts Tue 09:00',
     'No limit in force now'],
    ['it-IT', 'In vigore ora: 40 Mbit/s · fino a lun 19:00', 'Nessun limite in vigore ora · il limite inizia mar 09:00',
     'Nessun limite in vigore ora'],
  ]) {
    test(`${locale}: the card shows the limit as set, what is in force now and when that changes`, async () => {
      const browser = await launchBrowser({ locale });
      try {
        const { page, problems } = await open(browser, state());
        assert.deepEqual(await form(page), { mbit: '0', window: false, whenHidden: true, days: [], from: '', to: '',
                                             now: none });
        await show(page, state({ ...office, limit_now_mbit: 40, limit_changes_at: await localNs(page, 2027, 1, 4, 19, 0) }));
        assert.deepEqual(await form(page), { mbit: '40', window: true, whenHidden: false,
                                             days: office.limit_days, from: '09:00', to: '19:00', now: inForce });
        await show(page, state({ ...office, limit_now_mbit: 0, limit_changes_at: await localNs(page, 2027, 1, 5, 9, 0) }));
        assert.equal((await form(page)).now, notInForce);
        assertClean(problems);
        await page.close();
      } finally {
        await browser.close();
      }
    });
  }

  test('applying posts the limit and the window; an error stays in the card; a field being edited is kept', async () => {
    const browser = await launchBrowser();
    try {
      const { page, problems } = await open(browser, state({ ...office, limit_now_mbit: 40 }));
      await fake.reset();
      await page.fill('#limitMbit', '12.5');
      await page.uncheck('#limitForm input[data-day="fri"]');
      await page.check('#limitForm input[data-day="sun"]');
      await page.fill('#limitTo', '00:00');
      // A redraw while the user is in the form leaves the fields alone.
      await show(page, state({ ...office, limit_mbit: 5, limit_now_mbit: 5 }));
      assert.equal((await form(page)).mbit, '12.5');
      await page.click('#limitBtn');
      await waitFor(async () => (await fake.log()).some(r => r.path === '/api/limit'));
      const sent = (await fake.log()).filter(r => r.path === '/api/limit').map(r => [r.method, JSON.parse(r.body)]);
      // A window that ends at midnight is sent as ending at 24:00.
      assert.deepEqual(sent, [['POST', { mbit: 12.5, days: ['mon', 'tue', 'wed', 'thu', 'sun'], from: '09:00', to: '24:00' }]]);

      // Without the window only the limit goes.
      await fake.reset();
      await page.uncheck('#limitWindow');
      assert.equal((await form(page)).whenHidden, true);
      await page.fill('#limitMbit', '');
      await page.click('#limitBtn');
      await waitFor(async () => (await fake.log()).some(r => r.path === '/api/limit'));
      assert.deepEqual(JSON.parse((await fake.log()).find(r => r.path === '/api/limit').body), { mbit: 0 });

      await fake.reply('/api/limit', 400, { error: 'limite non valido: indica 0 (nessun limite) oppure da 0.1 a 100000 Mbit/s' });
      await page.fill('#limitMbit', '-3');
      await page.click('#limitBtn');
      await page.waitForFunction(() => !document.getElementById('limitErr').hidden);
      assert.match(await page.textContent('#limitErr'), /^limite non valido: indica 0/);
      assertClean(problems, 400);
      await page.close();
    } finally {
      await browser.close();
    }
  });
});

// --- screen readers and keyboard ---------------------------------------------------

describe('screen readers and keyboard', () => {
  const names = ['Film_A', 'Film_B', 'Film_C'];

  // [locale, progress bar name, its value text, button name, announcement]
  const cases = [
    ['en-US', 'Progress of Film_A', '42%, 1.3 of 3 GB', 'Pause delivery Film_A', 'Film_A: Paused'],
    ['it-IT', 'Avanzamento di Film_A', '42 %, 1,3 di 3 GB', 'Pausa consegna Film_A', 'Film_A: In pausa'],
  ];
  for (const [locale, barName, barText, pauseName, said] of cases) {
    test(`${locale}: the queue is a list of headed deliveries with named buttons, progress bars and a live status`, async () => {
      const browser = await launchBrowser({ locale });
      try {
        const { page, problems } = await open(browser, state({ jobs: [
          job(1, 'uploading', { name: names[0], total: 3e9, sent: 1.26e9 }),
          job(2, 'verifying', { name: names[1] }),
          job(3, 'failed', { name: names[2], message: 'x' }),
        ] }));
        assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Marlivo Uploader');
        const list = page.getByRole('list', { name: locale === 'en-US' ? 'Deliveries' : 'Consegne' });
        assert.equal(await list.getByRole('listitem').count(), 3);
        assert.deepEqual(await list.getByRole('heading', { level: 3 }).allTextContents(), names);

        const bar = page.getByRole('progressbar', { name: barName });
        assert.deepEqual(await Promise.all(['aria-valuemin', 'aria-valuemax', 'aria-valuenow', 'aria-valuetext']
          .map(a => bar.getAttribute(a))), ['0', '100', '42.0', barText]);
        // The server's verification has no figure: no value, its status in words.
        const verifying = page.getByRole('progressbar', { name: barName.replace('Film_A', 'Film_B') });
        assert.equal(await verifying.getAttribute('aria-valuenow'), null);
        assert.equal(await verifying.getAttribute('aria-valuetext'), locale === 'en-US' ? 'Server verification' : 'Verifica sul server');

        // Every job button names its delivery.
        const buttons = await page.$$eval('#jobs button', bs => bs.map(b => b.getAttribute('aria-label')));
        assert.equal(buttons[0], pauseName);
        // Pause, Cancel, Remove, Retry, Remove, and each job's file list and the verifying one's manifest.
        assert.equal(buttons.length, 9);
        for (const [i, label] of buttons.entries()) assert.match(label, /Film_[ABC]$/, `button ${i}`);
        assert.equal(await page.getByRole('button', { name: pauseName }).count(), 1);

        // A status change is said once in the polite live region.
        const live = page.getByRole('status');
        assert.equal(await live.getAttribute('aria-live'), 'polite');
        assert.equal(await live.textContent(), '');
        await show(page, state({ jobs: [
          job(1, 'paused', { name: names[0], total: 3e9, sent: 1.26e9 }),
          job(2, 'verifying', { name: names[1] }), job(3, 'failed', { name: names[2], message: 'x' }),
        ] }));
        assert.equal(await live.textContent(), said);
        const changes = [];
        await page.exposeFunction('liveChanged', t => changes.push(t));
        await page.evaluate(() => new MutationObserver(() => window.liveChanged(document.getElementById('live').textContent))
          .observe(document.getElementById('live'), { childList: true, characterData: true, subtree: true }));
        await page.waitForTimeout(2500);  // polls with the same state say nothing again
        assert.deepEqual(changes, []);
        assertClean(problems);
        await page.close();
      } finally {
        await browser.close();
      }
    });
  }

  test('the live region says each change of status once: waits, retries, verdicts, several at a time', async () => {
    const browser = await launchBrowser({ locale: 'it-IT' });
    try {
      const a = (status, extra) => job(1, status, { name: 'A', ...extra });
      const b = (status, extra) => job(2, status, { name: 'B', ...extra });
      const { page, problems } = await open(browser, state({ jobs: [a('uploading'), b('queued')] }));
      // [jobs drawn, what the region says after them]
      const steps = [
        [[a('waiting'), b('queued')], 'A: In attesa del server'],
        [[a('uploading', { retry_in: 9 }), b('queued')], 'A: Nuovo tentativo'],
        [[a('uploading', { retry_in: 8 }), b('queued')], 'A: Nuovo tentativo'],  // the countdown is no change
        [[a('verifying'), b('uploading')], 'A: Verifica sul server. B: Caricamento'],
        [[a('ok'), b('failed')], 'A: Verifica OK. B: Non riuscito'],
      ];
      await page.evaluate(() => {
        window.liveTexts = [];
        const live = document.getElementById('live');
        new MutationObserver(() => window.liveTexts.push(live.textContent))
          .observe(live, { childList: true, characterData: true, subtree: true });
      });
      for (const [jobs, said] of steps) {
        await show(page, state({ jobs }));
        assert.equal(await page.textContent('#live'), said);
      }
      // Written once per change, and not at all for the countdown.
      assert.deepEqual(await page.evaluate(() => window.liveTexts), [
        'A: In attesa del server', 'A: Nuovo tentativo', 'A: Verifica sul server. B: Caricamento',
        'A: Verifica OK. B: Non riuscito']);
      assertClean(problems);
      await page.close();
    } finally {
      await browser.close();
    }
  });

  test('after Remove the focus goes to the next job, then the previous one, then the path field', async () => {
    const browser = await launchBrowser({ locale: 'en-US' });
    try {
      const three = [job(1, 'queued', { name: 'A' }), job(2, 'failed', { name: 'B' }), job(3, 'queued', { name: 'C' })];
      const { page, problems } = await open(browser, state({ jobs: three }));
      const focused = () => page.evaluate(() => document.activeElement.getAttribute('aria-label') || document.activeElement.id);
      // The fake removes nothing by itself: each removal, as it arrives,
      // makes the state without that job.
      let left = three;
      await page.route('**/api/remove', async r => {
        const id = JSON.parse(r.request().postData()).id;
        left = left.filter(j => j.id !== id);
        await fake.setState(state({ jobs: left }));
        await r.fulfill({ json: { ok: true } });
      });
      const removeBy = async name => {
        await page.waitForTimeout(700);  // the buttons have settled where they are
        await page.getByRole('button', { name: 'Remove delivery ' + name }).focus();
        await page.keyboard.press('Enter');
        await page.waitForFunction(n => !document.querySelector(`#jobs [aria-label="Remove delivery ${n}"]`), name);
      };
      await removeBy('B');
      assert.equal(await focused(), 'Remove delivery C');
      await removeBy('C');
      assert.equal(await focused(), 'Remove delivery A');
      await removeBy('A');
      assert.equal(await focused(), 'pathInput');
      assertClean(problems);
      await page.close();
    } finally {
      await browser.close();
    }
  });

  // axe-core's best-practice rules besides WCAG A/AA, in the signed-in
  // states (every status, the waits, pause and retry), on the closed-session
  // notice, the tab without a token and the closing card.
  test('the page passes axe-core\'s best-practice rules signed in, on the notices and after quitting', async () => {
    const axe = await readFile(AXE, 'utf8');
    const states = [
      ['queue', 'queue'], ['night', 'night'], ['report', 'report'], ['empty', 'empty'],
      ['closed session', 'queue', { token: 'e'.repeat(48) }],
      ['no token', 'queue', { token: '' }],
      ['program not answering', 'queue', {}, async page => {
        await page.route('**/api/state', r => r.abort('connectionrefused'));
        await page.waitForSelector('#notice:not([hidden])', { timeout: 10000 });
      }],
      ['closing card', 'report', {}, async page => {
        await page.click('#quitBtn');
        await page.waitForSelector('.closing');
      }],
    ];
    for (const locale of ['en-US', 'it-IT']) {
      const browser = await launchBrowser({ locale });
      try {
        for (const [name, scenario, { token } = {}, step] of states) {
          await fake.reset();
          await fake.scenario(scenario);
          const { page } = await browser.newPage();
          await page.goto(token === undefined ? fake.url() : token === '' ? fake.url(false) : fake.origin + '/?t=' + token);
          if (token === undefined) await waitDrawn(page);
          else await page.waitForSelector('#notice:not([hidden])');
          if (step) await step(page);
          await page.addScriptTag({ content: axe });
          for (const colorScheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
            await page.waitForTimeout(250);
            const found = await page.evaluate(async () => {
              const r = await window.axe.run(document, { runOnly: { type: 'tag',
                values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] } });
              return r.violations.map(v => v.id + ': ' + v.nodes.map(n => n.target.join(' ') + ' ' + n.failureSummary).join(' / '));
            });
            assert.deepEqual(found, [], `${locale} ${colorScheme} ${name}`);
          }
          await page.close();
        }
      } finally {
        await browser.close();
      }
    }
    await fake.reset();
  });
});

// --- small faults ------------------------------------------------------------------

describe('small faults of the page', () => {
  let browser;
  before(async () => { browser = await launchBrowser({ locale: 'en-US' }); });
  after(async () => { await browser?.close(); });

  test('the sign-in fields and the path field have labels of their own, not only placeholders', async () => {
    for (const [locale, user, pass, path] of [
      ['en-US', 'Username', 'Password', 'Or paste the path of a folder or file here:'],
      ['it-IT', 'Utente', 'Password', 'Oppure incolla qui il percorso di una cartella o di un file:'],
    ]) {
      const b = await launchBrowser({ locale });
      try {
        const out = await open(b, state({ logged_in: false }));
        assert.equal(await out.page.getByLabel(user, { exact: true }).getAttribute('id'), 'user');
        assert.equal(await out.page.getByLabel(pass, { exact: true }).getAttribute('id'), 'pass');
        // Visible label elements: a placeholder goes as the user types.
        assert.equal(await out.page.$$eval('label[for=user], label[for=pass]', ls => ls.length === 2 && ls.every(l => l.offsetHeight > 0)), true);
        await show(out.page, state());
        assert.equal(await out.page.getByLabel(path, { exact: true }).getAttribute('id'), 'pathInput');
        assert.equal(await out.page.$eval('label[for=pathInput]', l => l.textContent), path);
        assertClean(out.problems);
        await out.page.close();
      } finally {
        await b.close();
      }
    }
  });

  test('an unreachable program is said in words in the footer', async () => {
    const cases = [['en-US', 'The program is not answering.'], ['it-IT', 'Il programma non risponde.']];
    for (const [locale, text] of cases) {
      const b = await launchBrowser({ locale });
      try {
        const { page, problems } = await open(b, state({ jobs: [job(1, 'queued')] }));
        await page.route('**/api/state', r => r.abort('connectionrefused'));
        await page.waitForFunction(t => document.getElementById('foot').textContent === t, text);
        assertClean(problems.filter(p => !p.includes('ERR_CONNECTION_REFUSED')));
        await page.close();
      } finally {
        await b.close();
      }
    }
  });

  test('quotes around each pasted path are dropped before it is sent', async () => {
    const { page, problems } = await open(browser, state({ jobs: null }));
    await fake.reset();
    await page.fill('#pathInput', '"D:\\DCP\\Film A"\n  \'/Volumes/B\'  \n"D:\\half\nD:\\plain"\n\'mixed"');
    await page.click('#pathForm button');
    await waitFor(async () => (await fake.log()).some(r => r.path === '/api/add'));
    const sent = JSON.parse((await fake.log()).find(r => r.path === '/api/add').body).path;
    assert.equal(sent, 'D:\\DCP\\Film A\n/Volumes/B\n"D:\\half\nD:\\plain"\n\'mixed"');
    assertClean(problems);
    await page.close();
  });

  test('the add box goes when the user types again, starts the queue or acts on a job', async () => {
    const { page, problems } = await open(browser, state({ jobs: [job(1, 'queued'), job(2, 'failed')] }));
    const fail = async () => {
      await fake.reply('/api/add', 400, { error: 'x: già in coda' });
      await page.fill('#pathInput', 'x');
      await page.click('#pathForm button');
      await page.waitForSelector('#addErr:not([hidden])');
      await fake.clearReply('/api/add');
    };
    await fail();
    await page.type('#pathInput', 'y');
    assert.equal(await page.isHidden('#addErr'), true, 'typing');
    await fail();
    await page.click('#startBtn');
    assert.equal(await page.isHidden('#addErr'), true, 'start');
    await fail();
    await page.waitForTimeout(700);
    await page.click('#jobs .job:nth-child(2) button >> nth=0');
    assert.equal(await page.isHidden('#addErr'), true, 'a job button');
    assertClean(problems, 400);
    await page.close();
  });

  test('while a delivery is sent, Start is off; it comes back once only queued ones are left', async () => {
    const { page, problems } = await open(browser, state({ jobs: [job(1, 'queued'), job(2, 'uploading')] }));
    assert.equal(await page.isDisabled('#startBtn'), true);
    await show(page, state({ jobs: [job(1, 'queued'), job(2, 'waiting')] }));
    assert.equal(await page.isDisabled('#startBtn'), true);
    await show(page, state({ jobs: [job(1, 'queued'), job(2, 'verifying')] }));
    assert.equal(await page.isDisabled('#startBtn'), false);
    // Pressed, the button goes off: the focus stays in the queue.
    await page.route('**/api/start', async r => {
      await fake.setState(state({ jobs: [job(1, 'uploading'), job(2, 'verifying')] }));
      await r.fulfill({ json: { ok: true } });
    });
    await page.focus('#startBtn');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('startBtn').disabled);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'queue');
    assertClean(problems);
    await page.close();
  });

  test('cancelling a large upload asks first and says that Retry resumes; a small one does not ask', async () => {
    const big = job(1, 'uploading', { name: 'Film', total: 3e9, sent: 1.5e9 });
    const small = job(2, 'uploading', { name: 'Spot', total: 3e8, sent: 1e8 });
    // Once all is sent, the server's verification has nothing to lose.
    const verifying = job(3, 'verifying', { name: 'Doc', total: 3e9, sent: 3e9 });
    const { page, problems } = await open(browser, state({ jobs: [big, small, verifying] }));
    await fake.reset();
    await page.waitForTimeout(700);
    const seen = [];
    page.once('dialog', d => { seen.push(d.type(), d.message()); d.dismiss(); });
    await page.getByRole('button', { name: 'Cancel delivery Film' }).click();
    await waitFor(async () => seen.length > 0);
    assert.deepEqual(seen, ['confirm', 'Cancel the upload of “Film”? 1.5 of 3 GB have already been sent. ' +
                                       '“Retry” resumes from there without sending them again.']);
    await page.waitForTimeout(300);
    assert.equal((await fake.log()).some(r => r.path === '/api/cancel'), false);
    let asked = false;
    page.once('dialog', d => { asked = true; d.dismiss(); });
    await page.getByRole('button', { name: 'Cancel delivery Spot' }).click();
    await waitFor(async () => (await fake.log()).some(r => r.path === '/api/cancel'));
    await page.getByRole('button', { name: 'Cancel delivery Doc' }).click();
    await waitFor(async () => (await fake.log()).filter(r => r.path === '/api/cancel').length === 2);
    assert.equal(asked, false);
    assert.deepEqual((await fake.log()).filter(r => r.path === '/api/cancel').map(r => JSON.parse(r.body)), [{ id: 2 }, { id: 3 }]);
    assertClean(problems);
    await page.close();
  });

  test('at 375 px the path field takes the width of the add box', async () => {
    const narrow = await launchBrowser({ locale: 'it-IT', viewport: { width: 375, height: 800 } });
    try {
      const { page, problems } = await open(narrow, state({ jobs: null }));
      const [field, box] = await page.evaluate(() => [document.getElementById('pathInput').getBoundingClientRect().width,
                                                      document.querySelector('.addbox').clientWidth]);
      assert.ok(field >= 0.85 * box, `field ${field} px in a box of ${box} px`);
      assertClean(problems);
      await page.close();
    } finally {
      await narrow.close();
    }
  });
});

// --- the file view of a delivery, and the language switch -------------------------

describe('file view', () => {
  let browser;
  before(async () => { browser = await launchBrowser({ locale: 'en-US' }); });
  after(async () => { await browser?.close(); });

  const rows = page => page.$$eval('#fv3 tbody tr, #fv7 tbody tr', trs => trs.map(tr => {
    const cells = Array.from(tr.children);
    const gloss = cells[0].querySelector('.gl');
    const result = cells[0].querySelector('.fvr');
    return [cells[0].querySelector('code').textContent, cells[1].textContent, cells[2].querySelector('.fvst').textContent,
            result ? Array.from(result.childNodes).filter(n => !n.classList?.contains('gl')).map(n => n.textContent).join('') +
                     (gloss ? ' | ' + gloss.textContent : '') : '',
            tr.querySelector('.fvbar i') ? parseFloat(tr.querySelector('.fvbar i').style.width) : null];
  }));
  const filesAsked = async id => (await fake.log()).filter(r => r.path === `/api/jobs/${id}/files`);

  test('a delivery opens to its files with their states and percentages, asked for only while open', async () => {
    await fake.reset();
    const uploading = job(3, 'uploading', { files: 3, total: 3_000_000, sent: 1_400_000, elapsed: 125, avg_speed: 12_500_000 });
    await fake.files(3, { id: 3, status: 'uploading', files: [
      { path: 'reel1.mxf', size: 1_000_000, sent: 1_000_000, state: 'sent' },
      { path: 'sub/reel2.mxf', size: 1_000_000, sent: 400_000, state: 'sending' },
      { path: 'reel3.mxf', size: 1_000_000, sent: 0, state: 'waiting' },
    ] });
    const { page, problems } = await open(browser, state({ jobs: [uploading] }));
    const toggle = page.locator('#jobs button[data-fv="files"]');
    assert.equal(await toggle.textContent(), '▸Files (3)');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    // The run's time and average rate stand beside it.
    assert.equal(await page.$eval('#jobs .fvtime', e => e.textContent), 'elapsed 2m 5s · average 100 Mbit/s');
    await new Promise(r => setTimeout(r, 1200));
    assert.equal((await filesAsked(3)).length, 0, 'the closed view asks for nothing');

    await toggle.click();
    await page.waitForSelector('#fv3 tbody tr');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.deepEqual(await rows(page), [
      ['reel1.mxf', '1.00 MB', 'Sent', '', null],
      ['sub/reel2.mxf', '1.00 MB', 'Sending 40.0%', '', 40],
      ['reel3.mxf', '1.00 MB', 'Waiting', '', null],
    ]);
    const asked = await filesAsked(3);
    assert.equal(asked[0].method, 'GET');
    assert.equal(asked[0].token, fake.token);

    // It follows the program while it is open, keeping the rows' elements.
    const before = await page.$('#fv3 tbody tr:nth-child(2)');
    await fake.files(3, { id: 3, status: 'uploading', files: [
      { path: 'reel1.mxf', size: 1_000_000, sent: 1_000_000, state: 'sent' },
      { path: 'sub/reel2.mxf', size: 1_000_000, sent: 1_000_000, state: 'sent' },
      { path: 'reel3.mxf', size: 1_000_000, sent: 125_000, state: 'sending' },
    ] });
    await page.waitForFunction(() => document.querySelector('#fv3 tbody tr:nth-child(3) .fvst')?.textContent === 'Sending 12.5%');
    assert.equal(await before.evaluate(e => e.isConnected && e.querySelector('.fvst').textContent), 'Sent');

    // Closed again, it stops asking.
    await toggle.click();
    await page.waitForFunction(() => !document.getElementById('fv3'));
    const n = (await filesAsked(3)).length;
    await new Promise(r => setTimeout(r, 1500));
    assert.equal((await filesAsked(3)).length, n);
    assertClean(problems);
    await page.close();
  });

  test('after verification every file has the report\'s result, and the manifest shows as written', async () => {
    await fake.reset();
    const report = { status: 'error', summary: 'Verifica fallita: 1 file su 3 non integri', manifest_sha256: '',
                     messages: [{ level: 'error', text: 'SHA-256 non corrispondente', path: 'b.mxf' },
                                { level: 'warning', text: 'file non elencato nel manifest', path: 'extra.txt' }],
                     bad_files: ['b.mxf'], dcp: null };
    const done = job(7, 'error', { files: 3, total: 3000, sent: 3000, report, elapsed: 61 });
    await fake.files(7, { id: 7, status: 'error', files: [
      { path: 'a.mxf', size: 1000, sent: 1000, state: 'verified' },
      { path: 'b.mxf', size: 1000, sent: 1000, state: 'error', result: 'SHA-256 non corrispondente; hash SHA-1 diverso da quello indicato nel PKL' },
      { path: 'c.mxf', size: 1000, sent: 1000, state: 'verified', result: 'hash SHA-1 diverso da quello indicato nel PKL' },
    ] });
    const manifest = '{\n  "format": "marlivo-transfer/1",\n  "files": [\n    {"path": "a.mxf", "size": 1000}\n  ]\n}\n';
    await fake.manifest(7, manifest);
    const { page, problems } = await open(browser, state({ jobs: [done] }));
    // No rate for a run that wrote nothing.
    assert.equal(await page.$eval('#jobs .fvtime', e => e.textContent), 'elapsed 1m 1s');
    // The report's messages have their meaning too.
    assert.deepEqual(await page.$$eval('#jobs .msgs li', lis => lis.map(li => li.querySelector('.gl')?.textContent)),
                     ['SHA-256 does not match', 'file not listed in the manifest']);
    await page.click('#jobs button[data-fv="files"]');
    await page.waitForSelector('#fv7 tbody tr');
    assert.deepEqual(await rows(page), [
      ['a.mxf', '1.00 KB', 'Verified', '', null],
      ['b.mxf', '1.00 KB', 'Error', 'SHA-256 non corrispondente; hash SHA-1 diverso da quello indicato nel PKL | ' +
       'SHA-256 does not match; SHA-1 hash differs from the one in the PKL', null],
      ['c.mxf', '1.00 KB', 'Verified', 'hash SHA-1 diverso da quello indicato nel PKL | SHA-1 hash differs from the one in the PKL', null],
    ]);
    const colors = await page.$$eval('#fv7 .fvst', els => els.map(e => getComputedStyle(e).color));
    assert.notEqual(colors[0], colors[1], 'an error stands out from a verified file');

    const man = page.locator('#jobs button[data-fv="manifest"]');
    await man.click();
    await page.waitForSelector('#fvm7 pre');
    assert.equal(await page.$eval('#fvm7 pre', e => e.textContent), manifest);
    assert.equal(await man.getAttribute('aria-expanded'), 'true');
    assertClean(problems);
    await page.close();
  });

  test('a job the program no longer knows shows its error in the view, in both languages', async () => {
    await fake.reset();
    for (const [locale, text] of [['en-US', 'consegna non trovata | delivery not found'], ['it-IT', 'consegna non trovata']]) {
      const b = await launchBrowser({ locale });
      try {
        const { page, problems } = await b.newPage();
        await fake.setState(state({ jobs: [job(9, 'queued', { files: 2 })] }));
        await page.goto(fake.url());
        await waitDrawn(page);
        await page.click('#jobs button[data-fv="files"]');
        await page.waitForSelector('#fv9 .t-err');
        assert.equal(await page.$eval('#fv9 .t-err', e => Array.from(e.childNodes).map(n => n.classList?.contains('gl') ? ' | ' + n.textContent : n.textContent).join('')), text);
        assertClean(problems, 404);
      } finally {
        await b.close();
      }
    }
  });
});

describe('language switch', () => {
  test('a chosen language is kept by the program across a reload; none gives the browser\'s again', async () => {
    const browser = await launchBrowser({ locale: 'en-US' });
    try {
      await fake.reset();
      const { page, problems } = await open(browser, state({ jobs: [job(1, 'queued')] }));
      const texts = () => page.evaluate(() => [document.documentElement.lang, document.getElementById('langSel').value,
                                               document.getElementById('quitBtn').textContent,
                                               document.querySelector('#jobs .sb').textContent]);
      assert.deepEqual(await texts(), ['en', '', 'Quit app', 'Queued']);
      await page.selectOption('#langSel', 'it');
      // At once, before the program answers.
      assert.deepEqual(await texts(), ['it', 'it', 'Chiudi app', 'In coda']);
      await waitFor(async () => (await fake.log()).some(r => r.path === '/api/language'));
      const sent = (await fake.log()).find(r => r.path === '/api/language');
      assert.deepEqual([sent.method, JSON.parse(sent.body)], ['POST', { language: 'it' }]);

      await page.reload();
      await waitDrawn(page);
      await page.waitForFunction(() => document.documentElement.lang === 'it');
      assert.deepEqual(await texts(), ['it', 'it', 'Chiudi app', 'In coda']);

      await page.selectOption('#langSel', '');
      await page.waitForFunction(() => document.documentElement.lang === 'en');
      await page.reload();
      await waitDrawn(page);
      assert.deepEqual(await texts(), ['en', '', 'Quit app', 'Queued']);
      assertClean(problems);
    } finally {
      await browser.close();
    }
  });

  test('an Italian browser with English chosen shows English', async () => {
    const browser = await launchBrowser({ locale: 'it-IT' });
    try {
      const { page, problems } = await open(browser, state({ language: 'en', logged_in: false }));
      await page.waitForFunction(() => document.documentElement.lang === 'en');
      assert.deepEqual(await page.evaluate(() => [document.getElementById('loginTitle').textContent,
                                                  document.getElementById('langSel').value]), ['Sign in', 'en']);
      assertClean(problems);
    } finally {
      await browser.close();
    }
  });
});
