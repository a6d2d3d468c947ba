// Takes the README's screenshots of the real window, at its opening size of
// 650 x 725, on the demo machine. Run by hand, not by the test runner:
//
//   bash scripts/node.sh xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" node tests/e2e/screenshots.mjs [BUILD_DIR]
//
// The PNGs go to docs/screenshots/.
import path from 'node:path';

if (process.argv[2]) process.env.VVT_E2E_BUILD_DIR = path.resolve(process.argv[2]);
const { Tool, makeSandbox, repo } = await import('./lib/tool.mjs');
const { PageUser, byText, installSceneSwitch, setScene, HANGING_SCENE, LICENCE_SCENE } = await import('./lib/page_ui.mjs');

const out = path.join(repo, 'docs', 'screenshots');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const sandbox = makeSandbox();
installSceneSwitch(sandbox);
const tool = await Tool.start({ sandbox });
const user = new PageUser(tool);

// Icons decoded, fonts in, transitions over, no hover or focus colour: then the picture.
async function shoot(name) {
  await tool.waitFor('[...document.images].every((i) => i.complete) && document.fonts.status === "loaded"');
  await tool.exec('document.activeElement?.blur()');
  for (let i = 0; ; i++) {
    await user.parkPointer();
    await sleep(700);
    const hovered = await tool.exec('return document.querySelectorAll("main :hover").length');
    if (hovered === 0) break;
    if (i === 5) throw new Error(`${name}: the pointer stays over a control`);
  }
  const png = await user.screenshot(path.join(out, `${name}.png`));
  const size = [png.readUInt32BE(16), png.readUInt32BE(20)];
  if (size[0] !== 650 || size[1] !== 725) throw new Error(`${name}: the window is ${size.join(' x ')}, not 650 x 725`);
  console.log(`docs/screenshots/${name}.png`);
}

try {
  const logs = '.status-area .status-message';
  const render = '.render-status-area .status-message';

  await user.waitForText(logs, /^Select an application/);
  await shoot('logs-scan-done');

  await user.click(byText('button', 'Commandline Test'));
  await user.waitForText(render, /^Select a file option/);
  await shoot('commandline-scan-done');

  await user.click(byText('button', 'Logs & Troubleshooting'));
  await user.click(byText('button', 'Launch Lumivex 2025.1'));
  await user.waitForText(logs, /^Lumivex launch initiated\./);
  await shoot('logs-collection-result');

  await user.click(byText('button', 'Commandline Test'));
  setScene(sandbox, '2025.1', HANGING_SCENE);
  await user.click('.render-button.start');
  await user.waitForText(render, /Rendering block 3 of 8/);
  await shoot('commandline-render-in-progress');
  await user.click(byText('button', 'Stop Render'));
  await user.waitForText(render, /stopped by user request/);

  setScene(sandbox, '2025.1', LICENCE_SCENE);
  await user.click('.render-button.start');
  await user.waitForText(render, /no usable license/);
  await shoot('commandline-licence-error');

  setScene(sandbox, '2025.1', null);
  await user.click('.render-button.start');
  await user.waitForText(render, /^Render completed successfully!/);
  await shoot('commandline-render-result');
} finally {
  await tool.stop();
}
