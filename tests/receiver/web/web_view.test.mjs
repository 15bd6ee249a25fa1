// The receiver's web view as a person meets it in a browser: the built
// ixsentry-receiver on a loopback port over a fresh SQLite file and a small
// IX-F member export, fed uploads in the daemon's exact form, read through
// headless Chromium. Run by run_web_view_test.sh, which skips where node,
// playwright-core or Chromium are missing.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { parseArgs } from 'node:util';

const { values: options } = parseArgs({
  options: {
    receiver: { type: 'string' },
    fixtures: { type: 'string' },
    modules: { type: 'string' },
    artifacts: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
  },
});
for (const name of ['receiver', 'fixtures', 'modules', 'artifacts']) {
  if (!options[name]) throw new Error(`--${name} is required`);
}
// playwright-core lives in the build tree, not beside this file.
const { chromium } = createRequire(path.resolve(options.modules, '..', 'package.json'))('playwright-core');

const now = Math.floor(Date.now() / 1000);
const hour = 3600;
const day = 24 * hour;
// The capturing interface's address on the exchange LAN 206.223.115.0/24.
const exchangeInterface = '206.223.115.10/24';

const member = { asn: 64500, name: 'Example Transit', mac: '00:11:22:33:44:55' };
// A member export and an upload are outside input: their text must reach
// the page as text even when it is markup.
const hostileMember = { asn: 64501, name: '<img src=x onerror=alert("member")>', mac: '00:11:22:33:44:66' };
const hostileLabel = '<script>window.injected=true</script>';
// In no member export; its maker (from the IEEE registry, ieee-data) is all
// the page can say.
const strangerMAC = '3c:fd:fe:12:34:56';

// [label, source MAC, captured (Unix seconds), nanoseconds, frame, interface addresses]
const knownBadRecords = [
  ['OSPF', member.mac, now - hour, 0, 'ospf-hello', exchangeInterface],
  ['OSPF', member.mac, now - hour / 2, 120000, 'ospf-hello', exchangeInterface],
  ['OSPF', member.mac, now - 600, 0, 'ospf-hello', exchangeInterface],
  ['STP', member.mac, now - 300, 0, 'stp', exchangeInterface],
  // Outside the default window of the last 24 hours.
  ['OSPF', member.mac, now - 3 * day, 0, 'ospf-hello', exchangeInterface],
  [hostileLabel, hostileMember.mac, now - 120, 0, 'ospf-hello', exchangeInterface],
  // Captured on an interface outside every exchange LAN.
  ['DHCPv4', strangerMAC, now - 900, 0, 'dhcp-discover', ''],
];
// [frame, source MAC, exchange id]
const unknownSamples = [['dhcp-discover', strangerMAC, 0]];

const memberExport = {
  version: '1.0',
  timestamp: new Date(now * 1000).toISOString(),
  ixp_list: [{ ixf_id: 1, ixp_id: 1, shortname: 'Test-IX' }],
  member_list: [member, hostileMember].map((m, i) => ({
    asnum: m.asn,
    member_type: 'peering',
    name: m.name,
    connection_list: [{
      ixp_id: 1,
      state: 'active',
      vlan_list: [{ vlan_id: 0, ipv4: { address: `206.223.115.${20 + i}`, mac_addresses: [m.mac] } }],
    }],
  })),
};

// The receiver prints these texts: RFC 3339 in UTC, the fraction without
// trailing zeros.
function timeText(seconds, nanoseconds = 0) {
  const whole = new Date(seconds * 1000).toISOString().replace('.000Z', 'Z');
  if (nanoseconds === 0) return whole;
  return whole.replace('Z', `.${String(nanoseconds).padStart(9, '0').replace(/0+$/, '')}Z`);
}

// Every time a page shows carries its age beside it: "(3 h ago)".
const agePattern = String.raw` \((\d+ (min|h|d) ago|in \d+ (min|h|d)|just now)\)`;
const withoutAge = (text) => text.replace(new RegExp(`${agePattern}$`), '');
// A time as a page shows it, whatever its age: a link's whole name.
function shownTime(seconds, nanoseconds = 0) {
  return new RegExp(`^${timeText(seconds, nanoseconds).replace(/\./g, '\\.')}${agePattern}$`);
}

function daemonForm(kind, rows) {
  const lines = rows.map((row) => row.join('\t')).join('\n') + '\n';
  return execFileSync(options.fixtures, [kind], { input: lines });
}

// The operator who signs in, with a hash as mkpasswd writes it (yescrypt).
const operator = { user: 'alice', password: 'correct horse battery' };

async function startReceiver(workDir, exportPath) {
  const usersPath = path.join(workDir, 'users');
  const hash = execFileSync('mkpasswd', [operator.password], { encoding: 'utf8' }).trim();
  writeFileSync(usersPath, `# the NOC\n${operator.user}:${hash}\n`);
  const child = spawn(options.receiver, ['--listen', '127.0.0.1:0', '--db', path.join(workDir, 'receiver.db'),
    '--ixf', exportPath, '--users', usersPath], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`ixsentry-receiver named no port within 10 s:\n${log}`)), 10000);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const listening = /Listening on 127\.0\.0\.1 port (\d+)/.exec(log);
      if (listening) {
        clearTimeout(timer);
        resolve(Number(listening[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`ixsentry-receiver ended (status ${code}):\n${log}`));
    });
  });
  return { child, base: `http://127.0.0.1:${port}` };
}

async function post(base, endpoint, body, contentType) {
  const response = await fetch(base + endpoint, { method: 'POST', body, headers: { 'Content-Type': contentType } });
  assert.equal(response.status, 200, `${endpoint}: ${await response.text()}`);
}

let workDir;
let receiver;
let browser;
let context;
// Anything a page did that a person would not want: console errors, script
// errors, dialogs, requests to anywhere but the receiver.
const trouble = { consoleErrors: [], pageErrors: [], dialogs: [], foreignRequests: [] };

async function newContext(settings = {}) {
  const created = await browser.newContext(settings);
  created.setDefaultTimeout(5000);
  await created.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(receiver.base + '/')) return route.continue();
    trouble.foreignRequests.push(url);
    return route.abort();
  });
  return created;
}

async function openPage(inContext = context) {
  const page = await inContext.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') trouble.consoleErrors.push(`${page.url()}: ${message.text()}`);
  });
  page.on('pageerror', (error) => trouble.pageErrors.push(`${page.url()}: ${error.message}`));
  page.on('dialog', (dialog) => {
    trouble.dialogs.push(`${page.url()}: ${dialog.message()}`);
    return dialog.dismiss();
  });
  return page;
}

// The table row that holds `mac`, and its cells as text.
function rowOf(page, mac) {
  return page.locator('main tbody tr').filter({ has: page.locator('code', { hasText: mac }) });
}
// The overview section (one per exchange LAN) that lists `mac`.
function sectionOf(page, mac) {
  return page.locator('main section').filter({ has: page.locator('tbody tr code', { hasText: mac }) });
}
async function cellsOf(page, mac) {
  const row = rowOf(page, mac);
  assert.equal(await row.count(), 1, `one row for ${mac} on ${page.url()}`);
  return (await row.locator('td').allTextContents()).map((text) => text.trim());
}

async function screenshot(page, name) {
  mkdirSync(options.artifacts, { recursive: true });
  const file = path.resolve(options.artifacts, name);
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(statSync(file).size > 1000, `${file} holds an image`);
  console.log(`screenshot: ${file}`);
}

// A frame page's two-column tables: [heading, value] per row.
function headedRows(page, table) {
  return page.locator(`table.${table} tr`).evaluateAll((rows) =>
    rows.map((row) => [row.querySelector('th').textContent, row.querySelector('td').textContent]));
}
const layersOf = (page) => headedRows(page, 'layers');
const factsOf = async (page) => Object.fromEntries(await headedRows(page, 'facts'));

before(async () => {
  workDir = mkdtempSync(path.join(tmpdir(), 'ixsentry-web-view-'));
  const exportPath = path.join(workDir, 'members.json');
  writeFileSync(exportPath, JSON.stringify(memberExport));
  receiver = await startReceiver(workDir, exportPath);
  await post(receiver.base, '/strayframes', daemonForm('known-bad', knownBadRecords), 'application/json');
  await post(receiver.base, '/strayframes-unknown', daemonForm('unknown', unknownSamples), 'application/pcap');
  browser = await chromium.launch({ executablePath: options.chromium, headless: true, chromiumSandbox: false,
    timeout: 30000 });
  context = await newContext();
});

after(async () => {
  await browser?.close();
  if (receiver && receiver.child.exitCode === null) {
    receiver.child.kill('SIGTERM');
    await once(receiver.child, 'exit');
  }
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

test('overview lists each offender with member, MAC, labels and counts', async () => {
  const page = await openPage();
  await page.goto(receiver.base + '/');
  assert.equal(await page.locator('h1').textContent(), 'Offenders');

  const memberCells = await cellsOf(page, member.mac);
  assert.deepEqual(memberCells.map(withoutAge), [
    member.name, `AS${member.asn}`, `${member.mac} vendor CIMSYS Inc`, 'OSPF (3), STP (1)', '4',
    timeText(now - hour), timeText(now - 300),
  ]);
  assert.equal(memberCells[5], `${timeText(now - hour)} (1 h ago)`);
  const memberSection = sectionOf(page, member.mac);
  assert.match(await memberSection.locator('h2').textContent(), /^Exchange LAN [1-9]\d*$/);

  assert.deepEqual((await cellsOf(page, strangerMAC)).map(withoutAge), [
    'unknown', '', `${strangerMAC} vendor Intel Corporate`, 'DHCPv4 (1)', '1', timeText(now - 900), timeText(now - 900),
  ]);
  assert.equal(await rowOf(page, strangerMAC).locator('td.unknown').count(), 1);
  const strangerSection = sectionOf(page, strangerMAC);
  assert.equal(await strangerSection.locator('h2').textContent(), 'Exchange LAN 0 (not on a known exchange LAN)');

  // It leads with what is open, the longest open first, and the last 30 days.
  const groups = await page.locator('section.open-incidents li').allTextContents();
  assert.equal(groups.length, 4, groups.join('\n'));
  assert.match(groups[0], /^1 open OSPF on .+, the oldest opened \S+ \(3 d ago\)$/);
  assert.match(groups[1], /^1 open DHCPv4 on .+ \(15 min ago\)$/);
  assert.ok(groups.every((text) => / \((\d+ (min|h|d) ago|just now)\)$/.test(text)), groups.join('\n'));
  assert.match(await page.locator('section.open-incidents figcaption').textContent(), /^Frames per day by label/);
  // Each day's bar stacked of its labels, a colour each, as the legend has it.
  const todayBar = page.locator('section.open-incidents g.bar').last();
  assert.match(await todayBar.locator(':scope > title').textContent(), /OSPF \d/);
  const colourOf = async (selector) => Object.fromEntries(await page.locator(selector).evaluateAll((items) =>
    items.map((item) => [item.dataset.label, (item.querySelector('rect') ?? item).getAttribute('fill')])));
  const partColours = await colourOf('section.open-incidents g.bar rect.part');
  const legendColours = await colourOf('section.open-incidents .legend-entry');
  assert.deepEqual(partColours, legendColours);
  assert.ok(Object.keys(legendColours).length >= 2, JSON.stringify(legendColours));
  assert.ok(new Set(Object.values(legendColours)).size > 1, 'labels in colours of their own');
  await screenshot(page, 'receiver-overview.png');
  await page.close();
});

test('clicking through overview, member, MAC and frame pages', async () => {
  const page = await openPage();
  await page.goto(receiver.base + '/');

  await page.getByRole('link', { name: member.name, exact: true }).click();
  await page.waitForURL(`**/member?asn=${member.asn}*`);
  assert.equal(await page.locator('h1').textContent(), `AS${member.asn} ${member.name}`);
  assert.equal((await cellsOf(page, member.mac))[4], '4');
  assert.equal(await rowOf(page, strangerMAC).count(), 0, 'a MAC of nobody known is not the member\'s');
  assert.equal(await rowOf(page, hostileMember.mac).count(), 0, 'another member\'s MAC is not listed');

  await page.getByRole('link', { name: member.mac, exact: true }).click();
  await page.waitForURL('**/mac?mac=*');
  assert.equal(await page.locator('h1').textContent(), `MAC ${member.mac}`);
  const frames = page.locator('main tbody tr');
  assert.equal(await frames.count(), 4, 'the frames of the last 24 hours');
  for (const row of await frames.all()) {
    const cells = await row.locator('td').allTextContents();
    assert.deepEqual([cells[2], cells[3], cells[5]], [member.name, `AS${member.asn}`, 'known-bad']);
  }

  await page.getByRole('link', { name: shownTime(now - hour / 2, 120000) }).click();
  await page.waitForURL('**/frame?id=*');
  const facts = await factsOf(page);
  assert.equal(facts['Source MAC'], `${member.mac} (vendor CIMSYS Inc)`);
  assert.equal(facts.Member, `${member.name} (AS${member.asn})`);
  assert.equal(facts.Label, 'OSPF');
  assert.equal(withoutAge(facts.Captured), timeText(now - hour / 2, 120000));
  assert.equal(facts['Interface addresses'], exchangeInterface);
  assert.equal(facts.Length, '78 bytes');

  // The decoder stops at IPv4 protocol 89; the rule table names what it is.
  assert.deepEqual(await layersOf(page), [
    ['Ethernet', `${member.mac} → 01:00:5e:00:00:05, EtherType 0x0800`],
    ['IPv4', '206.223.115.20 → 224.0.0.5, protocol 89, TTL 1'],
    ['Then', 'undecoded UnknownIPProtocol'],
    ['Rules', 'reported as OSPF'],
  ]);

  const dump = (await page.locator('pre.hex').textContent()).split('\n').filter((line) => line !== '');
  assert.equal(dump.length, 5, '78 bytes make five lines of sixteen');
  assert.equal(dump[0], '0000  01 00 5e 00 00 05 00 11  22 33 44 55 08 00 45 00  ..^....."3DU..E.');
  assert.ok(dump[4].startsWith('0040  02 01 00 00 00 28 00 00  00 00 00 00 00 00 '), dump[4]);
  await screenshot(page, 'receiver-frame.png');

  // A MAC in no member export: its page, and a frame decoded down to UDP.
  await page.goto(receiver.base + '/');
  await page.getByRole('link', { name: strangerMAC, exact: true }).click();
  await page.waitForURL('**/mac?mac=*');
  assert.match(await page.locator('main > p').first().textContent(), /^Vendor Intel Corporate\. /);
  const kinds = await page.locator('main tbody tr td:nth-child(6)').allTextContents();
  assert.deepEqual(kinds.sort(), ['known-bad', 'unknown'], 'the report and the unknown sample');
  await page.getByRole('link', { name: shownTime(now - 900) }).click();
  await page.waitForURL('**/frame?id=*');
  assert.deepEqual(await layersOf(page), [
    ['Ethernet', `${strangerMAC} → ff:ff:ff:ff:ff:ff, EtherType 0x0800`],
    ['IPv4', '0.0.0.0 → 255.255.255.255, protocol 17, TTL 1'],
    ['UDP', 'port 68 → 67'],
    ['Then', 'undecoded Payload'],
    ['Rules', 'reported as DHCPv4'],
  ]);
  await page.close();
});

test('the time window form changes what the pages show', async () => {
  const page = await openPage();
  await page.goto(receiver.base + '/');
  assert.equal((await cellsOf(page, member.mac))[4], '4');

  await page.getByLabel('From').fill(timeText(now - 4 * day));
  await page.getByRole('button', { name: 'Show' }).click();
  await page.waitForURL(/[?&]from=/);
  assert.deepEqual((await cellsOf(page, member.mac)).slice(3, 6), ['OSPF (4), STP (1)', '5', `${timeText(now - 3 * day)} (3 d ago)`]);
  assert.equal(await page.getByLabel('From').inputValue(), timeText(now - 4 * day), 'the form keeps the window');

  const heading = await sectionOf(page, member.mac).locator('h2').textContent();
  const exchange = /^Exchange LAN (\d+)$/.exec(heading)[1];
  await page.getByLabel('exchange').fill(exchange);
  await page.getByRole('button', { name: 'Show' }).click();
  await page.waitForURL(`**exchange=${exchange}*`);
  assert.equal((await cellsOf(page, member.mac))[4], '5', 'the wider window stays');
  assert.equal(await rowOf(page, strangerMAC).count(), 0, 'an offender on no exchange LAN is left out');

  await page.getByLabel('From').fill('2001-01-01T00:00:00Z');
  await page.getByLabel('to').fill('2001-01-02T00:00:00Z');
  await page.getByRole('button', { name: 'Show' }).click();
  await page.waitForURL(/from=2001/);
  assert.equal(await page.locator('main tbody tr').count(), 0);
  assert.equal(await page.locator('main p', { hasText: 'No offenders in this window.' }).count(), 1);

  // The MAC page's own form.
  await page.goto(`${receiver.base}/mac?mac=${encodeURIComponent(member.mac)}`);
  assert.equal(await page.locator('main tbody tr').count(), 4);
  await page.getByLabel('From').fill(timeText(now - 4 * day));
  await page.getByRole('button', { name: 'Show' }).click();
  await page.waitForURL(/[?&]from=/);
  assert.equal(await page.locator('main tbody tr').count(), 5, 'the frame of three days ago joins');

  // The presets reach back from now, keep the page's MAC, and fill the
  // exact fields.
  await page.getByRole('link', { name: 'day', exact: true }).click();
  await page.waitForURL(/last=1d/);
  assert.ok(page.url().includes(`mac=${encodeURIComponent(member.mac)}`), page.url());
  assert.equal(await page.locator('main tbody tr').count(), 4, 'a day leaves out three days ago');
  await page.getByRole('link', { name: 'week', exact: true }).click();
  await page.waitForURL(/last=7d/);
  assert.equal(await page.locator('main tbody tr').count(), 5, 'a week holds it');
  const from = Date.parse(await page.getByLabel('From').inputValue()) / 1000;
  assert.ok(Math.abs(from - (Date.now() / 1000 - 7 * day)) < 120, `From is a week ago: ${from}`);
  await page.close();
});

test('the page script sorts a table by the clicked column', async () => {
  const page = await openPage();
  await page.goto(receiver.base + '/');
  const section = sectionOf(page, member.mac);
  const counts = () => section.locator('tbody tr td:nth-child(5)').allTextContents();
  const macs = () => section.locator('tbody tr code').allTextContents();
  assert.deepEqual(await macs(), [member.mac, hostileMember.mac], 'served in MAC order');
  assert.deepEqual(await counts(), ['4', '1']);

  const countHeading = section.getByRole('columnheader', { name: 'Count' });
  await countHeading.click();
  assert.deepEqual(await counts(), ['4', '1'], 'first click: largest first');
  await countHeading.click();
  assert.deepEqual(await counts(), ['1', '4'], 'second click: smallest first');
  assert.deepEqual(await macs(), [hostileMember.mac, member.mac], 'whole rows move');
  await page.close();
});

test('markup from an upload or the member export shows as text and never runs', async () => {
  // With the Content-Security-Policy bypassed, escaping is all that stands
  // between these values and the page: an inline script or handler would run.
  const unguarded = await newContext({ bypassCSP: true });
  const page = await openPage(unguarded);
  const visits = [
    '/',
    `/member?asn=${hostileMember.asn}`,
    `/mac?mac=${encodeURIComponent(hostileMember.mac)}`,
  ];
  for (const visit of visits) {
    await page.goto(receiver.base + visit);
    assert.equal(await page.evaluate(() => window.injected), undefined, `${visit}: no script ran`);
    assert.deepEqual(trouble.dialogs, [], `${visit}: no handler ran`);
    assert.equal(await page.locator('main img, main script').count(), 0, `${visit}: no element from a value`);
  }
  await page.goto(receiver.base + '/');
  const cells = await cellsOf(page, hostileMember.mac);
  assert.deepEqual([cells[0], cells[3]], [hostileMember.name, `${hostileLabel} (1)`]);

  await page.goto(`${receiver.base}/member?asn=${hostileMember.asn}`);
  assert.equal(await page.locator('h1').textContent(), `AS${hostileMember.asn} ${hostileMember.name}`);
  assert.equal(await page.title(), `AS${hostileMember.asn} ${hostileMember.name} - ixsentry`);

  await page.getByRole('link', { name: hostileMember.mac, exact: true }).click();
  await page.waitForURL('**/mac?mac=*');
  assert.equal((await page.locator('main tbody tr td:nth-child(5)').allTextContents())[0], hostileLabel);
  await page.getByRole('link', { name: shownTime(now - 120) }).click();
  await page.waitForURL('**/frame?id=*');
  const facts = await factsOf(page);
  assert.deepEqual([facts.Label, facts.Member], [hostileLabel, `${hostileMember.name} (AS${hostileMember.asn})`]);
  assert.equal(await page.locator('main img, main script').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  await unguarded.close();
  assert.deepEqual(trouble.dialogs, [], 'no dialog opened');
});

// The incidents of the uploads: one per member (or, without one, per MAC)
// and label, all still open.
test('incidents page lists the open incidents and their incident pages chart the frames per day', async () => {
  const page = await openPage();
  await page.goto(receiver.base + '/incidents');
  const rows = page.locator('table.incidents tbody tr');
  assert.equal(await rows.count(), 4);
  const table = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())));
  const byWho = Object.fromEntries(table.map((cells) => [`${cells[2]} ${cells[3]}`, cells]));
  const ospf = byWho[`${member.name} AS${member.asn} OSPF`];
  assert.ok(ospf, JSON.stringify(table));
  assert.equal(ospf[0], 'open');
  assert.equal(ospf[8], '4');
  assert.equal(byWho[`${hostileMember.name} AS${hostileMember.asn} ${hostileLabel}`][8], '1');
  assert.equal(byWho[`${strangerMAC} DHCPv4`][1], '0', 'off every exchange LAN, by its MAC');

  // The filters narrow the list.
  await page.locator('form.window input[name=label]').fill('STP');
  await page.locator('form.window button').click();
  await page.waitForURL('**/incidents?*label=STP*');
  assert.equal(await rows.count(), 1);
  await page.goto(receiver.base + '/incidents?state=resolved');
  assert.equal(await page.locator('main p', { hasText: 'No incidents.' }).count(), 1);

  // One incident: its frames per UTC day as bars, and its events.
  await page.goto(receiver.base + '/incidents');
  await rows.filter({ hasText: member.name }).filter({ hasText: 'OSPF' }).getByRole('link', { name: 'open' }).click();
  await page.waitForURL('**/incident?id=*');
  const facts = await factsOf(page);
  assert.equal(facts.Frames, '4');
  assert.equal(facts.State, 'open');
  assert.equal(facts.Member, `${member.name} (AS${member.asn})`);
  const perDay = {};
  for (const [label, mac, captured] of knownBadRecords) {
    if (label !== 'OSPF' || mac !== member.mac) continue;
    const dayText = new Date(captured * 1000).toISOString().slice(0, 10);
    perDay[dayText] = (perDay[dayText] ?? 0) + 1;
  }
  const bars = await page.locator('figure.chart svg rect.bar').evaluateAll((rects) =>
    Object.fromEntries(rects.map((rect) => [rect.dataset.start, Number(rect.dataset.count)])));
  assert.deepEqual(bars, perDay);
  assert.ok(await page.locator('figure.chart svg').isVisible(), 'the chart is drawn');
  assert.deepEqual(await page.locator('table.events tbody td:nth-child(2)').allTextContents(), ['opened']);
  await screenshot(page, 'incident.png');
  assert.equal(await page.locator('ul.evidence a', { hasText: 'pcap' }).count(), 1);
  await page.close();
});

test('member names and labels on the incident pages stay text', async () => {
  const unguarded = await newContext({ bypassCSP: true });
  const page = await openPage(unguarded);
  await page.goto(receiver.base + '/incidents');
  const hostileRow = page.locator('table.incidents tbody tr').filter({ hasText: hostileMember.name });
  assert.equal(await hostileRow.count(), 1);
  await hostileRow.getByRole('link', { name: 'open' }).click();
  await page.waitForURL('**/incident?id=*');
  const facts = await factsOf(page);
  assert.deepEqual([facts.Label, facts.Member], [hostileLabel, `${hostileMember.name} (AS${hostileMember.asn})`]);
  assert.equal(await page.locator('main img, main script').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.deepEqual(trouble.dialogs, []);
  await unguarded.close();
});

test('an operator signs in, acknowledges, notes, silences and signs out on the pages', async () => {
  const page = await openPage();
  await page.goto(receiver.base + '/incidents');
  await page.locator('table.incidents tbody tr').filter({ hasText: member.name }).filter({ hasText: 'STP' })
    .getByRole('link', { name: 'open' }).click();
  await page.waitForURL('**/incident?id=*');
  const incidentURL = page.url();
  // Read only until signed in: no forms that change anything.
  assert.equal(await page.locator('form.ack, form.note').count(), 0);
  await page.locator('div.operator a', { hasText: 'Sign in' }).click();
  await page.waitForURL('**/signin?next=*');
  // The refusals below answer 401 and 400, which the browser logs as errors.
  const errorsBefore = trouble.consoleErrors.length;

  await page.locator('input[name=user]').fill(operator.user);
  await page.locator('input[name=password]').fill('wrong');
  await page.locator('form.signin button').click();
  assert.equal(await page.locator('p.refused').textContent(), 'wrong user name or password');
  // A failed sign-in makes the address wait a second.
  await new Promise((resolve) => setTimeout(resolve, 1100));
  await page.locator('input[name=user]').fill(operator.user);
  await page.locator('input[name=password]').fill(operator.password);
  await page.locator('form.signin button').click();
  await page.waitForURL(incidentURL);
  assert.match(await page.locator('div.operator').textContent(), /Signed in as alice/);
  const cookies = await context.cookies();
  const session = cookies.find((cookie) => cookie.name === 'ixsentry_session');
  assert.ok(session, JSON.stringify(cookies));
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  assert.ok(session.expires > now + 3600, 'the cookie has an expiry');

  await page.locator('form.ack button').click();
  await page.waitForURL(incidentURL);
  assert.match(await page.locator('td.acknowledged').textContent(), /^by alice at /);
  assert.equal(await page.locator('form.ack').count(), 0, 'acknowledged once');
  const note = '<b>member</b> says the port is fixed tomorrow';
  await page.locator('form.note textarea').fill(note);
  await page.locator('form.note button').click();
  await page.waitForURL(incidentURL);
  const events = await page.locator('table.events tbody td:nth-child(2)').allTextContents();
  assert.deepEqual(events, ['opened', 'acknowledged by alice', `note by alice: ${note}`]);
  assert.equal(await page.locator('main b').count(), 0, 'a note is text');

  // A silence for incidents like this one, from the form filled in for it.
  await page.locator('a', { hasText: 'Silence incidents like this one' }).click();
  await page.waitForURL('**/silences?*');
  assert.equal(await page.locator('form.silence input[name=asn]').inputValue(), String(member.asn));
  assert.equal(await page.locator('form.silence input[name=label]').inputValue(), 'STP');
  await page.locator('form.silence input[name=end]').fill('later');
  await page.locator('form.silence input[name=reason]').fill('member is replacing the switch');
  await page.locator('form.silence button').click();
  assert.match(await page.locator('p.refused').textContent(), /end is neither a time nor a duration/);
  const refusals = trouble.consoleErrors.splice(errorsBefore);
  assert.ok(refusals.every((error) => /status of (401|400)/.test(error)), JSON.stringify(refusals));
  await page.locator('form.silence input[name=end]').fill('2h');
  await page.locator('form.silence button').click();
  await page.waitForURL('**/silences');
  const row = page.locator('table.silences tbody tr');
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator('td').first().textContent(), 'active');
  await page.goto(incidentURL);
  assert.match(await page.locator('td.silenced').textContent(),
    /^until \S+ \(in [12] h\) by alice: member is replacing the switch/);
  assert.match(await page.locator('table.events tbody td').first().textContent(), new RegExp(`${agePattern}$`));
  await screenshot(page, 'incident-operator.png');
  // The list marks it as the incident page does.
  await page.goto(receiver.base + '/incidents');
  const marked = page.locator('table.incidents tbody tr').filter({ hasText: member.name }).filter({ hasText: 'STP' });
  assert.equal(await marked.locator('td').first().textContent(), 'open acknowledged by alice silenced');
  assert.equal(await page.locator('table.incidents .mark').count(), 2, 'the other incidents unmarked');

  await page.goto(receiver.base + '/silences');
  await row.locator('button', { hasText: 'End now' }).click();
  await page.waitForURL('**/silences');
  assert.equal(await row.locator('td').first().textContent(), 'expired');
  assert.match(await row.locator('td').nth(8).textContent(), /alice, ended by alice/);
  await page.goto(incidentURL);
  assert.equal(await page.locator('td.silenced').textContent(), 'no');

  await page.locator('div.operator button', { hasText: 'Sign out' }).click();
  await page.waitForURL(receiver.base + '/');
  await page.goto(incidentURL);
  assert.equal(await page.locator('form.ack, form.note').count(), 0);
  assert.equal(await page.locator('div.operator a', { hasText: 'Sign in' }).count(), 1);
  await page.close();
});

test('at phone width the pages reflow and never scroll sideways', async () => {
  const phone = await newContext({ viewport: { width: 360, height: 740 } });
  const page = await openPage(phone);
  for (const route of ['/', `/mac?mac=${encodeURIComponent(strangerMAC)}`, '/incidents', `/member?asn=${member.asn}`]) {
    await page.goto(receiver.base + route);
    const [scrollWidth, innerWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
    assert.ok(scrollWidth <= innerWidth, `${route}: ${scrollWidth} px wide in a ${innerWidth} px window`);
  }
  // Each offender's cells stack within the row's width.
  await page.goto(receiver.base + '/');
  const row = rowOf(page, strangerMAC);
  const [rowBox, cellBox] = [await row.boundingBox(), await row.locator('td').first().boundingBox()];
  assert.ok(cellBox.width <= rowBox.width && cellBox.width > 300, `cell ${cellBox.width} px in row ${rowBox.width} px`);
  await screenshot(page, 'overview-phone.png');
  await phone.close();
});

test('no page logged an error or asked anything of another host', () => {
  assert.deepEqual(trouble.consoleErrors, []);
  assert.deepEqual(trouble.pageErrors, []);
  assert.deepEqual(trouble.dialogs, []);
  assert.deepEqual(trouble.foreignRequests, []);
});
