// Drives the host's new-script page (two submits in a row) and help page in
// headless Chromium.
//
//   node newscript.mjs BASE_URL USER PASSWORD SCREENSHOT_DIR
//
// Prints one JSON object with what the browser saw; exits 2 (printing
// {"launch": "<error>"}) when Chromium cannot start.
import { launchOrExit } from './launch.mjs';

const [baseUrl, user, password, screenshots] = process.argv.slice(2);

const browser = await launchOrExit();

const seen = {};
try {
  const context = await browser.newContext({ httpCredentials: { username: user, password } });
  const page = await context.newPage();

  await page.goto(`${baseUrl}/scripts/newscript`);
  seen.newScriptTitle = await page.title();
  await page.fill('textarea[name="content"]',
                  "return 'sum=' .. (tonumber(p_data.a) + tonumber(p_data.b)) .. ' junk=' .. tostring(p_data.junk)");
  await page.fill('input[name="name"]', 'browser');

  // Three properties through the "Add Property" form; the last one is taken away again.
  for (const [name, value] of [['a', '40'], ['b', '2'], ['junk', 'x']]) {
    await page.fill('#propname', name);
    await page.fill('#propvalue', value);
    await page.click('input[value="Add Property"]');
  }
  seen.rowsAfterAdding = await page.locator('#properties tr').allInnerTexts();
  await page.locator('#properties tr', { hasText: 'p_data.junk' }).getByText('Remove').click();
  seen.rowsAfterRemoving = await page.locator('#properties tr').allInnerTexts();
  seen.hiddenInputs = await page.$$eval('#newscript input[type="hidden"]', (inputs) =>
    inputs.map((input) => `${input.name}=${input.value}`));
  await page.screenshot({ path: `${screenshots}/newscript.png` });

  // The page sends the form itself and shows the answer; a second submit
  // carries the CSRF token the first answer issued.
  const submit = async () => {
    await page.evaluate(() => { document.getElementById('answer-status').textContent = ''; });
    await page.click('#newscript input[type="submit"]');
    await page.waitForFunction(() => document.getElementById('answer-status').textContent !== '');
    return [await page.innerText('#answer-status'), await page.innerText('#answer')];
  };
  seen.answers = [await submit()];
  await page.fill('input[name="name"]', 'browser2');
  seen.answers.push(await submit());
  seen.url = page.url();

  await page.goto(`${baseUrl}/help`);
  seen.helpTitle = await page.title();
  seen.helpSections = await page.locator('.Level2').allInnerTexts();
  await page.screenshot({ path: `${screenshots}/help.png` });
} finally {
  await browser.close();
}
console.log(JSON.stringify(seen));
