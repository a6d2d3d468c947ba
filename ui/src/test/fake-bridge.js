import { render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { vi } from 'vitest';
import ToolPage from '../lib/ToolPage.svelte';

/**
 * A stand-in for the window's bridge. Calls stay pending unless an answer is
 * programmed with `answer` / `refuse`; a pending call is settled by hand.
 */
export function installFakeBridge() {
	const calls = [];
	const programmed = new Map();
	const listeners = new Map();
	const refusedEvents = new Map();
	const heldEvents = new Set();
	const pendingListens = [];
	const unlistened = [];
	const order = [];

	const bridge = {
		calls,
		order,
		unlistened,
		invoke(name, args) {
			order.push(name);
			return new Promise((resolve, reject) => {
				const call = { name, args, resolve, reject };
				calls.push(call);
				const plan = programmed.get(name);
				if (plan) plan(call);
			});
		},
		listen(event, handler) {
			order.push(`listen:${event}`);
			if (refusedEvents.has(event)) return Promise.reject(refusedEvents.get(event));
			const done = () => {
				listeners.set(event, handler);
				return async () => {
					unlistened.push(event);
					listeners.delete(event);
				};
			};
			if (heldEvents.has(event)) {
				return new Promise((resolve) => pendingListens.push({ event, resolve: () => resolve(done()) }));
			}
			return Promise.resolve(done());
		},

		/** Every later call of `name` resolves with `value` (or `value(args)`). */
		answer(name, value) {
			programmed.set(name, (call) => call.resolve(typeof value === 'function' ? value(call.args) : value));
			return bridge;
		},
		/** Every later call of `name` is refused with `error`. */
		refuse(name, error) {
			programmed.set(name, (call) => call.reject(error));
			return bridge;
		},
		/** Later calls of `name` stay pending again. */
		hold(name) {
			programmed.delete(name);
			return bridge;
		},
		refuseListen(event, error) {
			refusedEvents.set(event, error);
			return bridge;
		},
		holdListen(event) {
			heldEvents.add(event);
			return bridge;
		},
		releaseListen(event) {
			const i = pendingListens.findIndex((p) => p.event === event);
			pendingListens.splice(i, 1)[0].resolve();
		},
		/** The most recent call of `name`. */
		last(name) {
			return calls.findLast((c) => c.name === name);
		},
		callsOf(name) {
			return calls.filter((c) => c.name === name);
		},
		emit(event, payload) {
			listeners.get(event)?.({ event, payload });
		}
	};
	window.__VIDURUZ__ = bridge;
	return bridge;
}

/** Lets pending promise chains and the page's updates run. */
export async function settle() {
	for (let i = 0; i < 3; i++) {
		await new Promise((resolve) => setTimeout(resolve, 0));
		await tick();
	}
}

export function installation(launch_type, version, extra = {}) {
	const folder = { LVX: 'Lumivex', CWServer: 'Crewcast Server', CWClient: 'Crewcast Client' }[launch_type];
	return {
		version,
		executable_path: `C:\\Program Files\\Varnix\\${folder} ${version}\\${folder}.exe`,
		app_data_path: `C:\\Users\\ada\\AppData\\Roaming\\Varnix\\${version}`,
		launch_type,
		...extra
	};
}

export const LVX_2025 = installation('LVX', '2025.1');
export const LVX_2024 = installation('LVX', '2024.2');
export const SERVER_2025 = installation('CWServer', '2025.1');
export const CLIENT_2025 = installation('CWClient', '2025.1');
export const DEFAULT_SCAN = [LVX_2025, LVX_2024, SERVER_2025, CLIENT_2025];

/** Renders the page against a fake bridge whose scan answers `scan`, and waits for start-up. */
export async function renderPage(scan = DEFAULT_SCAN, setup = () => {}) {
	const bridge = installFakeBridge();
	bridge.answer('scan_lvx_installations', scan);
	setup(bridge);
	const view = render(ToolPage);
	await settle();
	return { bridge, ...view };
}

/** The text of the one status box of the shown tab, white space collapsed. */
export function statusText(container) {
	const box = container.querySelector('.status-container');
	return box.textContent.replace(/\s+/g, ' ').trim();
}

export function statusBox(container) {
	return container.querySelector('.status-container');
}

export async function showCommandlineTab() {
	screen.getByRole('button', { name: 'Commandline Test' }).click();
	await settle();
}

export function quietConsole() {
	for (const level of ['log', 'warn', 'error']) vi.spyOn(console, level).mockImplementation(() => {});
}

/** The launch entry whose label is `label`. */
export function entry(container, label) {
	const found = [...container.querySelectorAll('.version-list button')].find(
		(b) => b.querySelector('span').textContent === label
	);
	if (!found) throw new Error(`no entry "${label}"`);
	return found;
}

export function header(container, clazz) {
	return container.querySelector(`.${clazz} .accordion-header`);
}
