// A page of another origin, opened in headless Chromium that holds the
// host's credentials, tries to add a script to the host with a form it posts.
//
//   node crossorigin.mjs BASE_URL USER PASSWORD
//
// Prints one JSON object with the status of the form's answer; exits 2
// (printing {"launch": "<error>"}) when Chromium cannot start.
import { launchOrExit } from './launch.mjs';

const [baseUrl, user, password] = process.argv.slice(2);
const attackerUrl = 'http://attacker.test/';

const browser = await launchOrExit();

const seen = {};
try {
  const context = await browser.newContext({ httpCredentials: { username: user, password } });
  const page = await context.newPage();
  // The attacker's site, served by the browser itself.
  await page.route(attackerUrl, (route) => route.fulfill({
    contentType: 'text/html',
    body: `<html><body><form id="plant" method="post" action="${baseUrl}/scripts">
      <input name="name" value="planted"><input name="content" value="return 1">
      </form></body></html>`,
  }));
  await page.goto(attackerUrl);
  const [answer] = await Promise.all([page.waitForNavigation(), page.evaluate(() => document.forms.plant.submit())]);
  seen.formStatus = answer ? answer.status() : 0;
} finally {
  await browser.close();
}
console.log(JSON.stringify(seen));
