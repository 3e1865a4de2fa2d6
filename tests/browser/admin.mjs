// Drives the host's admin page (/) in headless Chromium: adds scripts with
// the add form, restarts one, removes one, opens one in the detail view,
// and sends a request with a stale CSRF token.
//
//   node admin.mjs BASE_URL USER PASSWORD SCREENSHOT_DIR
//
// Prints one JSON object with what the browser saw; exits 2 (printing
// {"launch": "<error>"}) when Chromium cannot start.
import { launchOrExit } from './launch.mjs';

const [baseUrl, user, password, screenshots] = process.argv.slice(2);

const browser = await launchOrExit();

const seen = { messages: [] };
try {
  const context = await browser.newContext({ httpCredentials: { username: user, password } });
  const page = await context.newPage();
  page.on('dialog', (dialog) => dialog.accept());
  const message = page.locator('#message');
  const row = (name) => page.locator(`#scripts tr[data-name="${name}"]`);

  // Runs an action and waits for its message.
  async function act(action) {
    await page.evaluate(() => { document.getElementById('message').textContent = ''; });
    await action();
    await page.waitForFunction(() => document.getElementById('message').textContent !== '');
    seen.messages.push(await message.innerText());
  }
  async function add(fields) {
    await act(async () => {
      for (const [name, value] of Object.entries(fields)) await page.fill(`#add [name="${name}"]`, value);
      await page.click('#add button[type="submit"]');
    });
  }

  await page.goto(`${baseUrl}/`);
  seen.title = await page.title();
  seen.links = await page.locator('nav a').evaluateAll((links) => links.map((a) => a.getAttribute('href')));

  await add({ name: 'steady', filename: 'steady.lua', content: '' });
  await add({ name: 'calc', filename: '', content: 'return 6 * 7' });
  await add({ name: 'bad', filename: 'bad.lua', content: '' });
  await add({ name: 'syntax', filename: '', content: 'x = = 1' });
  await row('bad').waitFor();
  seen.rows = await page.locator('#scripts tbody tr').evaluateAll((rows) => rows.map((tr) =>
    [...tr.cells].slice(0, 4).map((td) => td.innerText)));
  seen.badgeClasses = await page.locator('#scripts .badge').evaluateAll((badges) => badges.map((b) => b.className));
  await page.screenshot({ path: `${screenshots}/admin.png` });

  await act(() => row('steady').locator('button.restart').click());
  await act(() => row('bad').locator('button.remove').click());
  await row('bad').waitFor({ state: 'detached' });
  seen.namesAfterRemoving = await page.locator('#scripts tbody tr').evaluateAll((rows) =>
    rows.map((tr) => tr.dataset.name));

  // A token the server no longer knows: refused 403 once, then sent again with the current one.
  await page.evaluate(() => { csrfToken = 'stale'; });
  await add({ name: 'again', filename: '', content: 'return "after a stale token"' });

  await row('steady').getByRole('link', { name: 'steady' }).click();
  await page.locator('#detail').waitFor();
  await page.waitForFunction(() => document.getElementById('detail-status').textContent !== '');
  seen.detailStatus = await page.innerText('#detail-status');
  seen.detailSource = await page.innerText('#detail-source');
  seen.detailRestarts = await page.innerText('#detail-restarts');
  seen.detailLog = await page.innerText('#detail-log');
  await page.screenshot({ path: `${screenshots}/detail.png` });
} finally {
  await browser.close();
}
console.log(JSON.stringify(seen));
