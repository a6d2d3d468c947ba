import { fireEvent, render } from '@testing-library/svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import CommandlineTab from '../lib/CommandlineTab.svelte';
import { PageState } from '../lib/page-state.svelte.js';
import {
	LVX_2024,
	LVX_2025,
	quietConsole,
	renderPage,
	settle,
	showCommandlineTab,
	statusBox,
	statusText
} from './fake-bridge.js';

beforeEach(quietConsole);

const RENDERED = {
	message_part1: 'Test render finished. Results are in',
	folder_name: 'Varnix Viduruz Commandline Test (ada)',
	message_part2: 'on your Desktop.'
};

async function click(element) {
	await fireEvent.click(element);
	await settle();
}

async function openTab(setup) {
	const view = await renderPage(undefined, setup);
	await showCommandlineTab();
	const c = view.container;
	const q = (sel) => c.querySelector(sel);
	const button = (label) => [...c.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
	const radios = () => [...c.querySelectorAll('input[name="fileChoice"]')];
	return {
		...view,
		q,
		button,
		radios,
		icon: () => q('.status-icon')?.textContent.trim() ?? null,
		chooseCustom: () => click(radios()[1]),
		chooseBundled: () => click(radios()[0])
	};
}

describe('status box precedence', () => {
	// Each row holds its own condition and every condition below it; the row's box must win.
	const rows = [
		['renderResult', { renderResult: RENDERED }, 'success', '✓', 'Test render finished.'],
		['licenseSelectionMessage', { licenseSelectionMessage: 'License selection opened.' }, 'success', '✓', 'License selection opened.'],
		['licenseResetMessage', { licenseResetMessage: 'License file deleted.' }, 'success', '✓', 'License file deleted.'],
		['renderError', { renderError: 'Render failed: scene missing.' }, 'error', '✗', 'Error: Render failed: scene missing.'],
		['isRendering', { isRendering: true, renderProgress: 'Frame 2 of 5' }, 'progress', 'spinner', 'Frame 2 of 5 Stop Render'],
		['isLaunchingLicenseSelection', { isLaunchingLicenseSelection: true }, 'progress', 'spinner', 'Launching license selection...'],
		['isDeletingLicense', { isDeletingLicense: true }, 'progress', 'spinner', 'Deleting license file...'],
		['custom-file warning', { useCustomFile: true, customFileWarningShown: true }, 'warning', '⚠', 'Warning: If "Use Project Output Path" is checked'],
		['nothing else', {}, 'default', null, "Select a file option, then click the 'Run Test' button to begin testing."]
	];

	function renderWith(fields) {
		const page = new PageState();
		Object.assign(page, { commandlineVersions: [LVX_2025], selectedVersion: LVX_2025 }, fields);
		return render(CommandlineTab, { page }).container;
	}

	it.each(rows.map((row, i) => [i + 1, ...row, i]))('row %i: %s', (_, __, ___, kind, icon, text, index) => {
		const fields = Object.assign({}, ...rows.slice(index).map((r) => r[1]));
		const container = renderWith(fields);
		const box = statusBox(container);
		expect(box).toHaveClass(kind);
		const circle = box.querySelector('.status-icon');
		if (icon === null) expect(circle).toBeNull();
		else if (icon === 'spinner') expect(circle.querySelector('.loading-spinner.inline')).not.toBeNull();
		else expect(circle.textContent.trim()).toBe(icon);
		if (circle) expect(circle).toHaveClass(kind);
		expect(statusText(container).replace(/^[✓✗ℹ⚠] /, '')).toContain(text);
	});

	it.each([
		[{ licenseSelectionMessage: 'Error: no renderer' }, 'error', '✗'],
		[{ licenseResetMessage: 'Error: access denied' }, 'error', '✗'],
		[{ licenseResetMessage: 'No license found. The renderer was opened.' }, 'info', 'ℹ'],
		[{ licenseResetMessage: 'Deleted. However, failed to launch Commandline renderer: Error: x' }, 'success', '✓']
	])('licence message %o is of kind %s', (fields, kind, icon) => {
		const box = statusBox(renderWith(fields));
		expect(box).toHaveClass(kind);
		expect(box.querySelector('.status-icon').textContent.trim()).toBe(icon);
	});

	it('shows a licence error without its marker, with "Apply License"; other errors behind "Error: "', () => {
		let container = renderWith({ renderError: 'LICENSE_ERROR: The renderer has no licence.' });
		expect(statusBox(container).querySelector('.status-message').textContent.trim()).toBe('The renderer has no licence.');
		expect(statusBox(container).querySelector('.license-suggestion .license-reset-suggestion').textContent.trim()).toBe('Apply License');

		container = renderWith({ renderError: 'No file selected' });
		expect(statusBox(container).querySelector('.status-message').textContent).toBe('Error: No file selected');
		expect(container.querySelector('.license-suggestion')).toBeNull();
	});
});

describe('Commandline Test tab', () => {
	it('starts with the bundled file, a disabled file row and the hint', async () => {
		const { q, button, radios, container } = await openTab();
		expect(q('#version-select').selectedOptions[0].textContent).toBe('Commandline 2025.1');
		expect(radios().map((r) => r.checked)).toEqual([true, false]);
		expect(q('#file-path')).toBeDisabled();
		expect(q('#file-path')).toHaveClass('disabled');
		expect(q('#file-path')).toHaveAttribute('placeholder', 'No file selected');
		expect(button('Browse')).toBeDisabled();
		expect(button('Browse')).toHaveClass('disabled');
		expect(q('.checkbox-option')).toBeNull();
		expect(button('Run Test')).toBeEnabled();
		expect(statusBox(container)).toHaveClass('default');
	});

	it.each([
		['bundled', async () => {}, { filePath: 'bundled', forceStandardOutput: true }],
		['custom with the project output path', async (t) => {
			await t.chooseCustom();
			await click(t.button('Browse'));
			await click(t.q('.checkbox-option input'));
		}, { filePath: 'D:\\Scenes\\shot.lvx', forceStandardOutput: false }],
		['bundled after ticking the project output path', async (t) => {
			await t.chooseCustom();
			await click(t.button('Browse'));
			await click(t.q('.checkbox-option input'));
			await t.chooseBundled();
		}, { filePath: 'bundled', forceStandardOutput: false }]
	])('runs the test render with the %s file', async (_, prepare, expected) => {
		const t = await openTab((b) => b.answer('browse_for_file', 'D:\\Scenes\\shot.lvx'));
		await prepare(t);
		t.q('#version-select').selectedIndex = 1;
		await fireEvent.change(t.q('#version-select'));
		await click(t.button('Run Test'));
		expect(t.bridge.last('run_commandline_render').args).toEqual({ installation: LVX_2024, ...expected });
	});

	it('follows a render: progress, stop, and the stopped render\'s refusal', async () => {
		const t = await openTab((b) => b.answer('stop_render', 'Stop requested.'));
		await click(t.button('Run Test'));
		const run = t.q('.render-button.start');
		expect(run).toBeDisabled();
		expect(run.textContent.trim()).toBe('Rendering...');
		expect(t.button('Reset Test')).toBeDisabled();
		expect(t.q('.render-button.delete')).toBeDisabled();
		expect(statusText(t.container)).toBe('Preparing to render... Stop Render');

		t.bridge.emit('render_progress', 'Rendering frame 1 (40%)');
		await settle();
		expect(t.q('.status-message').textContent).toBe('Rendering frame 1 (40%)');
		expect(t.q('.stop-render-button')).toHaveAttribute('title', 'Stop the current render');

		await click(t.q('.stop-render-button'));
		expect(t.bridge.last('stop_render').args).toEqual({});
		expect(console.log).toHaveBeenCalledWith('[Info] Stop render result:', 'Stop requested.');
		expect(statusBox(t.container)).toHaveClass('progress');

		t.bridge.last('run_commandline_render').reject('Render stopped by user request.');
		await settle();
		expect(statusText(t.container)).toBe('✗ Error: Render stopped by user request.');
		expect(t.button('Run Test')).toBeEnabled();
	});

	it('ends the rendering state when the stop is refused', async () => {
		const t = await openTab((b) => b.refuse('stop_render', 'No render is running.'));
		await click(t.button('Run Test'));
		await click(t.q('.stop-render-button'));
		expect(t.q('.status-message').textContent).toBe('Error: Failed to stop render: No render is running.');
		expect(t.button('Run Test')).toBeEnabled();

		// The render's own answer still lands.
		t.bridge.last('run_commandline_render').resolve(RENDERED);
		await settle();
		expect(statusBox(t.container)).toHaveClass('success');
	});

	it('shows the result without blanks; its "Desktop" opens the folder, and a failure replaces it', async () => {
		const t = await openTab((b) => b.answer('run_commandline_render', RENDERED));
		await click(t.button('Run Test'));
		const message = t.q('.status-message');
		expect(t.icon()).toBe('✓');
		expect(message.textContent).toBe(
			'Test render finished. Results are inVarnix Viduruz Commandline Test (ada)on your Desktop.'
		);
		expect(message.querySelector('strong').textContent).toBe('Varnix Viduruz Commandline Test (ada)');

		t.bridge.refuse('open_render_output_folder', 'Explorer failed');
		await click(message.querySelector('.desktop-link'));
		expect(t.bridge.last('open_render_output_folder').args).toEqual({});
		expect(t.q('.status-message').textContent).toBe('Error: Could not open render folder.');
		expect(t.q('.desktop-link')).toBeNull();
	});

	it('offers "Apply License" after a licence error and shows the selection\'s answer', async () => {
		const t = await openTab((b) =>
			b.refuse('run_commandline_render', 'LICENSE_ERROR: No valid licence was found for the renderer.')
		);
		await click(t.button('Run Test'));
		expect(t.q('.status-message').textContent.trim()).toBe('No valid licence was found for the renderer.');

		await click(t.button('Apply License'));
		expect(t.bridge.last('launch_license_selection').args).toEqual({ installation: LVX_2025 });
		expect(statusText(t.container)).toContain('Launching license selection...');
		expect(t.button('Apply License')).toBeUndefined();

		t.bridge.last('launch_license_selection').resolve('The renderer is open for the licence choice.');
		await settle();
		expect(t.icon()).toBe('✓');
		expect(t.q('.status-message').textContent).toBe('The renderer is open for the licence choice.');
	});

	it('shows a refused licence selection behind "Error: "', async () => {
		const t = await openTab((b) =>
			b.refuse('run_commandline_render', 'LICENSE_ERROR: none').refuse('launch_license_selection', 'Commandline.exe missing')
		);
		await click(t.button('Run Test'));
		await click(t.button('Apply License'));
		expect(t.icon()).toBe('✗');
		expect(t.q('.status-message').textContent).toBe('Error: Commandline.exe missing');
	});

	it.each([
		['the host already opened the renderer', (b) => b.answer('delete_license_file', 'No license found. Commandline was opened.'),
			[], 'info', 'ℹ', 'No license found. Commandline was opened.'],
		['the file was deleted', (b) => b.answer('delete_license_file', 'License file deleted.').answer('launch_commandline_renderer', 'Commandline renderer launched.'),
			['launch_commandline_renderer'], 'success', '✓', 'Commandline renderer launched.'],
		['the follow-up launch is refused', (b) => b.answer('delete_license_file', 'License file deleted.').refuse('launch_commandline_renderer', 'not found'),
			['launch_commandline_renderer'], 'success', '✓', 'License file deleted. However, failed to launch Commandline renderer: not found'],
		['the deletion is refused', (b) => b.refuse('delete_license_file', 'Access denied'),
			[], 'error', '✗', 'Error: Access denied']
	])('resets the licence when %s', async (_, setup, followUps, kind, icon, text) => {
		const t = await openTab(setup);
		await click(t.button('Reset License'));
		expect(t.bridge.last('delete_license_file').args).toEqual({ installation: LVX_2025 });
		const later = t.bridge.order.slice(t.bridge.order.indexOf('delete_license_file') + 1);
		expect(later).toEqual(followUps);
		if (followUps.length) expect(t.bridge.last('launch_commandline_renderer').args).toEqual({ installation: LVX_2025 });
		expect(statusBox(t.container)).toHaveClass(kind);
		expect(t.icon()).toBe(icon);
		expect(t.q('.status-message').textContent).toBe(text);
		expect(t.q('.render-button.delete')).toBeEnabled();
	});

	it.each([
		['"Reset License"', (t) => click(t.q('.render-button.delete')), 'delete_license_file'],
		['"Apply License"', (t) => click(t.button('Apply License')), 'launch_license_selection']
	])('keeps "Run Test" disabled while %s runs', async (_, start, command) => {
		const t = await openTab((b) => b.refuse('run_commandline_render', 'LICENSE_ERROR: none'));
		await click(t.button('Run Test'));
		t.bridge.hold('run_commandline_render');
		await start(t);
		expect(t.button('Run Test')).toBeDisabled();
		t.bridge.last(command).resolve('No license found.'); // no follow-up call
		await settle();
		expect(t.button('Run Test')).toBeEnabled();
	});

	it('clears a shown licence selection when the licence is reset, and shows the deletion running', async () => {
		const t = await openTab((b) => b.answer('launch_license_selection', 'Selection opened.'));
		t.bridge.refuse('run_commandline_render', 'LICENSE_ERROR: none');
		await click(t.button('Run Test'));
		await click(t.button('Apply License'));
		expect(t.q('.status-message').textContent).toBe('Selection opened.');

		await click(t.q('.render-button.delete'));
		expect(statusText(t.container)).toContain('Deleting license file...');
		const del = t.q('.render-button.delete');
		expect(del.textContent.trim()).toBe('Deleting...');
		expect(del).toBeDisabled();
	});

	it('handles the custom file: warning, browse, cancel and switching back', async () => {
		const t = await openTab((b) => b.refuse('browse_for_file', 'No file selected'));
		await t.chooseCustom();
		expect(statusBox(t.container)).toHaveClass('warning');
		expect(t.q('.status-message strong').textContent).toBe('Warning:');
		expect(t.button('Run Test')).toBeDisabled();
		expect(t.q('#file-path')).toBeEnabled();
		expect(t.q('.checkbox-option').textContent.trim()).toBe('Use Project Output Path');

		await click(t.button('Browse'));
		expect(t.q('.status-message').textContent).toBe('Error: No file selected');

		t.bridge.answer('browse_for_file', 'D:\\Scenes\\shot.lvx');
		await click(t.button('Browse'));
		expect(t.q('#file-path').value).toBe('D:\\Scenes\\shot.lvx');
		expect(t.button('Run Test')).toBeEnabled();
		// The chosen file answers the cancel's "No file selected".
		expect(statusBox(t.container)).toHaveClass('warning');

		await t.chooseBundled();
		expect(statusBox(t.container)).toHaveClass('default');
		expect(t.q('#file-path').value).toBe('D:\\Scenes\\shot.lvx');
		expect(t.q('#file-path')).toBeDisabled();

		await t.chooseCustom();
		expect(t.button('Run Test')).toBeEnabled();
		expect(statusBox(t.container)).toHaveClass('warning');
	});

	it("keeps a render's error when a later Browse chooses a file", async () => {
		const t = await openTab((b) => b.refuse('run_commandline_render', 'Render Error: the scene broke.'));
		await t.chooseCustom();
		t.bridge.answer('browse_for_file', 'D:\\Scenes\\shot.lvx');
		await click(t.button('Browse'));
		await click(t.button('Run Test'));
		t.bridge.answer('browse_for_file', 'D:\\Scenes\\other.lvx');
		await click(t.button('Browse'));
		expect(t.q('#file-path').value).toBe('D:\\Scenes\\other.lvx');
		expect(t.q('.status-message').textContent).toBe('Error: Render Error: the scene broke.');
	});

	it('"Reset Test" brings the tab back to its start', async () => {
		const t = await openTab((b) =>
			b.answer('browse_for_file', 'D:\\Scenes\\shot.lvx').refuse('run_commandline_render', 'Render failed.')
		);
		t.q('#version-select').selectedIndex = 1;
		await fireEvent.change(t.q('#version-select'));
		await t.chooseCustom();
		await click(t.button('Browse'));
		await click(t.q('.checkbox-option input'));
		await click(t.button('Run Test'));
		expect(t.q('.status-message').textContent).toBe('Error: Render failed.');

		await click(t.button('Reset Test'));
		expect(t.q('#version-select').selectedOptions[0].textContent).toBe('Commandline 2025.1');
		expect(t.radios().map((r) => r.checked)).toEqual([true, false]);
		expect(t.q('#file-path').value).toBe('');
		expect(statusBox(t.container)).toHaveClass('default');

		await t.chooseCustom();
		expect(t.q('.checkbox-option input').checked).toBe(false);
	});
});
