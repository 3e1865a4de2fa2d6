// Starts Debian's headless Chromium for a browser test. When it cannot
// start, prints {"launch": "<error>"} and ends the process with status 2,
// which the test runner reads as "no browser here".
import { chromium } from 'playwright-core';

export async function launchOrExit() {
  try {
    return await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  } catch (error) {
    console.log(JSON.stringify({ launch: String(error.message || error).split('\n')[0] }));
    process.exit(2);
  }
}
