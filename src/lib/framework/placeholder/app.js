// Placeholder start-up: the same first steps the real page takes.
const bridge = window.__VIDURUZ__;
const status = document.getElementById('status');
const lines = [];
function show(line) { lines.push(line); status.textContent = lines.join('\n'); }

async function start() {
  if (!bridge) { show('Error: not connected to the host'); return; }
  try {
    await bridge.listen('status_update', (e) => console.log('[Status Update]:', e.payload));
    await bridge.listen('render_progress', (e) => console.log('[Render Progress]:', e.payload));
    const installations = await bridge.invoke('scan_lvx_installations', {});
    show('Installations: ' + installations.length);
  } catch (e) {
    show('Error during scan: ' + e);
  }
  window.__vvtReady = true;
}
start();
