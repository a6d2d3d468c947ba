import { render, screen, fireEvent } from '@testing-library/svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import ToolPage from '../lib/ToolPage.svelte';
import {
	CLIENT_2025,
	DEFAULT_SCAN,
	entry,
	header,
	LVX_2025,
	SERVER_2025,
	installFakeBridge,
	quietConsole,
	renderPage,
	settle,
	showCommandlineTab,
	statusText
} from './fake-bridge.js';

beforeEach(quietConsole);

describe('start-up', () => {
	it('subscribes to both events one after the other, then scans', async () => {
		const bridge = installFakeBridge().holdListen('status_update').holdListen('render_progress');
		const { container } = render(ToolPage);
		await settle();

		expect(screen.getByText('Scanning for installations...')).toBeInTheDocument();
		expect(container.querySelector('.loading-spinner.large')).not.toBeNull();
		expect(statusText(container)).toBe(
			'Select an application above to start gathering logs for Varnix Viduruz.'
		);
		expect(bridge.order).toEqual(['listen:status_update']);

		bridge.releaseListen('status_update');
		await settle();
		expect(bridge.order).toEqual(['listen:status_update', 'listen:render_progress']);

		bridge.releaseListen('render_progress');
		await settle();
		expect(bridge.order.at(-1)).toBe('scan_lvx_installations');
		expect(bridge.last('scan_lvx_installations').args).toEqual({});
		// Still scanning until the host answers.
		expect(screen.getByText('Scanning for installations...')).toBeInTheDocument();
	});

	it('splits the scan by launch type and offers the newest 3D application for the test render', async () => {
		const { container } = await renderPage();

		expect(screen.queryByText('Scanning for installations...')).toBeNull();
		expect(container.querySelector('.loading-spinner')).toBeNull();
		const titles = [...container.querySelectorAll('.accordion-header span')].map((s) => s.textContent);
		expect(titles).toEqual([
			'Choose Lumivex Version:',
			'Choose Crewcast Server Version:',
			'Choose Crewcast Client Version:'
		]);
		// Only the 3D application's list starts open, in the host's order.
		const entries = [...container.querySelectorAll('.version-list button span')].map((s) => s.textContent);
		expect(entries).toEqual(['Launch Lumivex 2025.1', 'Launch Lumivex 2024.2']);
		expect(container.querySelector('#pref-reset-toggle')).not.toBeNull();

		await showCommandlineTab();
		const select = container.querySelector('#version-select');
		expect([...select.options].map((o) => o.textContent)).toEqual(['Commandline 2025.1', 'Commandline 2024.2']);
		expect(select.selectedOptions[0].textContent).toBe('Commandline 2025.1');
	});

	it.each([
		['the scan is refused', (b) => b.refuse('scan_lvx_installations', 'No Lumivex installations found.'), true],
		['status_update cannot be subscribed', (b) => b.refuseListen('status_update', new Error('not allowed')), false],
		['render_progress cannot be subscribed', (b) => b.refuseListen('render_progress', 'denied'), false]
	])('shows the failure when %s', async (_, setup, scanned) => {
		const { bridge, container } = await renderPage(DEFAULT_SCAN, setup);

		const box = container.querySelector('.error-message');
		expect(box).not.toBeNull();
		expect(box.querySelectorAll('p')[1].textContent).toBe(
			'Please ensure applications are installed in standard locations.'
		);
		expect(box.querySelector('p').textContent).toMatch(/^Error during scan: /);
		expect(bridge.callsOf('scan_lvx_installations')).toHaveLength(scanned ? 1 : 0);
		expect(container.querySelector('.loading-spinner')).toBeNull();
		expect(container.querySelector('.accordion-item')).toBeNull();
		// The status area keeps its default text below the error box.
		expect(statusText(container)).toBe('Select an application above to start gathering logs for Varnix Viduruz.');

		await showCommandlineTab();
		expect(container.querySelector('.error-message').textContent).toContain('No Lumivex installations found.');
		expect(container.querySelector('.commandline-section')).toBeNull();
	});

	it.each([
		['a refused scan', (b) => b.refuse('scan_lvx_installations', 'No Lumivex installations found.'), 'Error during scan: No Lumivex installations found.'],
		['a refused subscription', (b) => b.refuseListen('status_update', new Error('not allowed')), 'Error during scan: not allowed']
	])('words %s with the host text', async (_, setup, text) => {
		const { container } = await renderPage(DEFAULT_SCAN, setup);
		expect(container.querySelector('.error-message p').textContent).toBe(text);
	});

	it('treats an empty answer as a failed scan', async () => {
		const { container } = await renderPage([]);
		expect(container.querySelector('.error-message')).not.toBeNull();
		expect(container.querySelector('.accordion-item')).toBeNull();
	});

	it('with only Crewcast installations offers no preference reset, no open list and no test render', async () => {
		const { container } = await renderPage([SERVER_2025, CLIENT_2025]);

		expect(container.querySelector('#pref-reset-toggle')).toBeNull();
		expect(container.querySelector('.accordion-lvx')).toBeNull();
		expect(container.querySelectorAll('.accordion-item')).toHaveLength(2);
		expect(container.querySelector('.accordion-body')).toBeNull();

		await showCommandlineTab();
		expect(container.querySelector('.error-message').textContent).toContain(
			'Commandline renderer requires Lumivex to be installed.'
		);
	});

	it('removes both subscriptions on unmount and ignores a late scan answer', async () => {
		const bridge = installFakeBridge();
		const { unmount } = render(ToolPage);
		await settle();
		const scan = bridge.last('scan_lvx_installations');

		unmount();
		await settle();
		expect(bridge.unlistened.sort()).toEqual(['render_progress', 'status_update']);
		scan.resolve([LVX_2025]);
		await settle();
	});

	it('releases a subscription that completes after unmount', async () => {
		const bridge = installFakeBridge().holdListen('status_update');
		const { unmount } = render(ToolPage);
		await settle();
		unmount();
		bridge.releaseListen('status_update');
		await settle();
		expect(bridge.unlistened).toEqual(['status_update']);
		expect(bridge.callsOf('scan_lvx_installations')).toHaveLength(0);
	});
});

describe('events and tabs', () => {
	it('keeps render progress without showing it while no render runs', async () => {
		const { bridge, container } = await renderPage();
		await showCommandlineTab();
		bridge.emit('status_update', 'Copying logs...');
		bridge.emit('render_progress', 'Frame 3 of 10');
		await settle();
		expect(container.textContent).not.toContain('Frame 3 of 10');
		expect(container.textContent).not.toContain('Copying logs...');

		// A render started now empties the old progress first.
		await fireEvent.click(screen.getByRole('button', { name: 'Run Test' }));
		expect(statusText(container)).toContain('Preparing to render...');
		bridge.emit('render_progress', 'Frame 4 of 10');
		await settle();
		expect(statusText(container)).toContain('Frame 4 of 10');
	});

	it('keeps the state of both tabs across switches while operations run', async () => {
		const { bridge, container } = await renderPage();
		const tabs = () => [...container.querySelectorAll('.tab-button')];
		expect(tabs().map((t) => [t.textContent, t.classList.contains('active')])).toEqual([
			['Logs & Troubleshooting', true],
			['Commandline Test', false]
		]);

		await fireEvent.click(header(container, 'accordion-server'));
		await showCommandlineTab();
		expect(tabs()[1]).toHaveClass('active');
		expect(container.querySelector('.version-list')).toBeNull();
		await fireEvent.click(screen.getByRole('button', { name: 'Run Test' }));

		await fireEvent.click(tabs()[0]);
		// The server list stays open after the switch back.
		expect(container.querySelector('.accordion-server.open')).not.toBeNull();
		await fireEvent.click(entry(container, 'Launch CW Server 2025.1'));
		await settle();
		await fireEvent.click(tabs()[1]);
		expect(statusText(container)).toContain('Preparing to render...');
		bridge.last('run_commandline_render').resolve({
			message_part1: 'Render finished.',
			folder_name: 'Varnix Viduruz Commandline Test (ada)',
			message_part2: 'It is on your Desktop.'
		});
		await settle();
		await fireEvent.click(tabs()[0]);
		await fireEvent.click(tabs()[1]);
		expect(statusText(container)).toContain('Render finished.');
		expect(bridge.callsOf('get_os_username')).toHaveLength(1);
	});
});
