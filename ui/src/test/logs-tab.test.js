import { fireEvent, render } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import AccordionItem from '../lib/AccordionItem.svelte';
import {
	LVX_2024,
	LVX_2025,
	SERVER_2025,
	CLIENT_2025,
	entry,
	header,
	installation,
	quietConsole,
	renderPage,
	settle,
	statusBox,
	statusText
} from './fake-bridge.js';

beforeEach(quietConsole);

const COLLECTED = {
	message_part1: 'Logs collected\nand the program was launched.',
	folder_name: 'Varnix Viduruz Log Files (ada)',
	message_part2: 'is on your Desktop. Please zip it.'
};

const PREVIOUS_CLEANUP =
	'Previous cleanup did not occur. Please click Revert & Cleanup to restore your original preferences before testing again.';
const STILL_RUNNING =
	"Failed to launch Lumivex: not found. Lumivex 2025.1 started by the preference reset test is still running, so your original preferences stay in 'Varnix_old'. Please close it, then click Revert & Cleanup.";

function controls(container) {
	return {
		toggle: container.querySelector('#pref-reset-toggle'),
		revert: container.querySelector('.revert-button')
	};
}

async function click(element) {
	await fireEvent.click(element);
	await settle();
}

describe('collection', () => {
	it.each([
		['the user name and a Windows profile', 'ada', 'C:\\Users\\ada', 'C:\\Users\\ada\\Desktop\\Varnix Viduruz Log Files (ada)'],
		['no user name', null, 'C:\\Users\\username', 'C:\\Users\\username\\Desktop\\Varnix Viduruz Log Files (User)'],
		['a POSIX profile', 'ada', '/home/ada', '/home/ada/Desktop/Varnix Viduruz Log Files (ada)']
	])('builds the target folder from %s', async (_, user, profile, target) => {
		const { bridge, container } = await renderPage(undefined, (b) => {
			if (user === null) b.refuse('get_os_username', 'environment variable not found');
			else b.answer('get_os_username', user);
			b.answer('get_user_profile_path', profile);
		});
		await click(entry(container, 'Launch Lumivex 2024.2'));

		expect(bridge.order.slice(-3)).toEqual(['get_os_username', 'get_user_profile_path', 'collect_data_and_launch_app']);
		expect(bridge.last('get_os_username').args).toEqual({});
		expect(bridge.last('collect_data_and_launch_app').args).toEqual({ installation: LVX_2024, targetPath: target });
		if (user === null) expect(console.warn).toHaveBeenCalledWith('Could not retrieve OS username:', 'environment variable not found');
	});

	it('is busy while it runs: entries and toggle disabled, one spinner, "Processing..."', async () => {
		const { bridge, container } = await renderPage(undefined, (b) =>
			b.answer('get_os_username', 'ada').answer('get_user_profile_path', 'C:\\Users\\ada')
		);
		await click(entry(container, 'Launch Lumivex 2025.1'));

		expect(statusText(container)).toBe('Processing...');
		expect(statusBox(container)).toHaveClass('progress');
		expect(controls(container).toggle).toBeDisabled();
		const buttons = [...container.querySelectorAll('.version-list button')];
		expect(buttons.every((b) => b.disabled)).toBe(true);
		expect(entry(container, 'Launch Lumivex 2025.1').querySelector('.button-spinner')).not.toBeNull();
		expect(entry(container, 'Launch Lumivex 2024.2').querySelector('.button-spinner')).toBeNull();

		// A second launch while busy does nothing, even when its click gets through.
		entry(container, 'Launch Lumivex 2024.2').disabled = false;
		await click(entry(container, 'Launch Lumivex 2024.2'));
		expect(bridge.callsOf('collect_data_and_launch_app')).toHaveLength(1);

		bridge.last('collect_data_and_launch_app').resolve(COLLECTED);
		await settle();
		expect(buttons.every((b) => !b.disabled)).toBe(true);
		expect(container.querySelector('.button-spinner')).toBeNull();
	});

	it.each([
		['a double click', [1, 2], 1],
		['a triple click', [1, 2, 3], 1],
		['two single clicks', [1, 1], 2],
		['a key press, then a click', [0, 1], 2]
	])('launches once per gesture: %s', async (_, details, launches) => {
		const { bridge, container } = await renderPage(undefined, (b) =>
			b
				.answer('get_os_username', 'ada')
				.answer('get_user_profile_path', 'C:\\Users\\ada')
				.answer('collect_data_and_launch_app', COLLECTED)
		);
		// Each click lands after the launch before it has ended, as a fast collection's does.
		for (const detail of details) {
			await fireEvent.click(entry(container, 'Launch Lumivex 2025.1'), { detail });
			await settle();
		}
		expect(bridge.callsOf('collect_data_and_launch_app')).toHaveLength(launches);
		expect(container.querySelector('.accordion-lvx')).toHaveClass('open');
	});

	it('shows the result with blanks around the name and the "Desktop" button, which opens the folder', async () => {
		const { bridge, container } = await renderPage(undefined, (b) =>
			b
				.answer('get_os_username', 'ada')
				.answer('get_user_profile_path', 'C:\\Users\\ada')
				.answer('collect_data_and_launch_app', COLLECTED)
				.answer('open_desktop_and_highlight_folder', 'opened')
		);
		await click(entry(container, 'Launch Lumivex 2025.1'));

		const box = statusBox(container);
		expect(box).toHaveClass('status-container', 'success');
		const message = box.querySelector('.status-message');
		expect(message.querySelector('strong').textContent).toBe('Varnix Viduruz Log Files (ada)');
		expect(message.textContent.replace(/\s+/g, ' ')).toBe(
			'Logs collected and the program was launched. Varnix Viduruz Log Files (ada) is on your Desktop . Please zip it.'
		);
		const desktop = message.querySelector('button.desktop-link');
		expect(desktop).toHaveAttribute('type', 'button');

		await click(desktop);
		expect(bridge.last('open_desktop_and_highlight_folder').args).toEqual({
			folderName: 'Varnix Viduruz Log Files (ada)',
			desktopPath: 'C:\\Users\\ada\\Desktop'
		});
		expect(console.log).toHaveBeenCalledWith('[Debug] Desktop opened successfully:', 'opened');
		expect(statusBox(container)).toHaveClass('success');
	});

	it('shows a second part without "Desktop" once and without a button', async () => {
		const { container } = await renderPage(undefined, (b) =>
			b
				.answer('get_os_username', 'ada')
				.answer('get_user_profile_path', 'C:\\Users\\ada')
				.answer('collect_data_and_launch_app', { ...COLLECTED, message_part2: 'was created.' })
		);
		await click(entry(container, 'Launch Lumivex 2025.1'));
		const message = statusBox(container).querySelector('.status-message');
		expect(message.querySelector('.desktop-link')).toBeNull();
		expect(message.textContent.replace(/\s+/g, ' ')).toBe(
			'Logs collected and the program was launched. Varnix Viduruz Log Files (ada) was created.'
		);
	});

	it.each([
		['the collection', (b) => b.refuse('collect_data_and_launch_app', 'Failed to copy logs.'), 'Error: Failed to copy logs.'],
		['the profile path', (b) => b.refuse('get_user_profile_path', 'Failed to get user profile: gone'), 'Error: Failed to get user profile: gone']
	])('shows a refused %s in the default box with the error style', async (_, setup, text) => {
		const { bridge, container } = await renderPage(undefined, (b) => {
			b.answer('get_os_username', 'ada').answer('get_user_profile_path', 'C:\\Users\\ada');
			setup(b);
		});
		await click(entry(container, 'Launch Lumivex 2025.1'));
		const box = statusBox(container);
		expect(box).toHaveClass('default');
		expect(box.querySelector('.status-message')).toHaveClass('error');
		expect(statusText(container)).toBe(text);
		expect(console.error).toHaveBeenCalledWith('Error during operation:', expect.any(String));
		expect(entry(container, 'Launch Lumivex 2025.1')).toBeEnabled();
		if (text.includes('profile')) expect(bridge.callsOf('collect_data_and_launch_app')).toHaveLength(0);
	});

	it('drops the result and shows the error when the "Desktop" button fails', async () => {
		const { bridge, container } = await renderPage(undefined, (b) =>
			b
				.answer('get_os_username', 'ada')
				.answer('get_user_profile_path', 'C:\\Users\\ada')
				.answer('collect_data_and_launch_app', COLLECTED)
				.refuse('open_desktop_and_highlight_folder', 'Failed to open Explorer: denied')
		);
		await click(entry(container, 'Launch Lumivex 2025.1'));
		await click(container.querySelector('.desktop-link'));

		expect(bridge.callsOf('open_desktop_and_highlight_folder')).toHaveLength(1);
		expect(statusText(container)).toBe('Error: Failed to open Explorer: denied');
		expect(statusBox(container)).toHaveClass('default');
		expect(statusBox(container).querySelector('.status-message')).toHaveClass('error');
		expect(container.querySelector('.desktop-link')).toBeNull();
	});
});

describe('preference reset', () => {
	async function armed(setup) {
		const view = await renderPage(undefined, (b) => {
			b.answer('get_os_username', 'ada').answer('get_user_profile_path', 'C:\\Users\\ada');
			setup?.(b);
		});
		await click(controls(view.container).toggle);
		expect(controls(view.container).toggle).toBeChecked();
		return view;
	}

	function state(container) {
		const { toggle, revert } = controls(container);
		return { checked: toggle.checked, toggleEnabled: !toggle.disabled, revertEnabled: !revert.disabled };
	}
	const OFF = { checked: false, toggleEnabled: true, revertEnabled: false };
	const ARMED = { checked: true, toggleEnabled: true, revertEnabled: false };
	const IN_EFFECT = { checked: true, toggleEnabled: false, revertEnabled: true };

	it('starts off, and the toggle arms and disarms it', async () => {
		const { container } = await renderPage();
		expect(state(container)).toEqual(OFF);
		expect(controls(container).revert.textContent.trim()).toBe('Revert & Cleanup');
		await click(controls(container).toggle);
		expect(state(container)).toEqual(ARMED);
		await click(controls(container).toggle);
		expect(state(container)).toEqual(OFF);
	});

	it.each([
		['answers', (call) => call.resolve({ message: 'Preferences moved aside. Lumivex was launched.' }), 'Preferences moved aside. Lumivex was launched.', 'success', IN_EFFECT],
		['is refused because a reset is still in effect', (call) => call.reject(PREVIOUS_CLEANUP), PREVIOUS_CLEANUP, 'success', IN_EFFECT],
		['is refused with the words of a reset still in effect alone', (call) => call.reject('Previous cleanup did not occur.'), 'Previous cleanup did not occur.', 'success', IN_EFFECT],
		['is refused while the program it started still runs', (call) => call.reject(STILL_RUNNING), `Error: ${STILL_RUNNING}`, 'error', IN_EFFECT],
		['is refused otherwise', (call) => call.reject('Failed to rename Varnix folder: busy'), 'Error: Failed to rename Varnix folder: busy', 'error', ARMED]
	])('when the test %s', async (_, settleCall, text, kind, after) => {
		const { bridge, container } = await armed();
		await click(entry(container, 'Launch Lumivex 2025.1'));
		expect(bridge.last('preference_reset_test').args).toEqual({ installation: LVX_2025 });
		expect(bridge.callsOf('collect_data_and_launch_app')).toHaveLength(0);

		settleCall(bridge.last('preference_reset_test'));
		await settle();
		expect(statusText(container)).toBe(text);
		expect(statusBox(container)).toHaveClass(kind);
		expect(state(container)).toEqual(after);
	});

	it('runs the collection for Crewcast entries while armed and while in effect', async () => {
		const { bridge, container } = await armed((b) =>
			b.answer('preference_reset_test', { message: 'Reset.' }).answer('collect_data_and_launch_app', COLLECTED)
		);
		await click(header(container, 'accordion-server'));
		await click(entry(container, 'Launch CW Server 2025.1'));
		expect(bridge.last('collect_data_and_launch_app').args.installation).toEqual(SERVER_2025);

		await click(header(container, 'accordion-lvx'));
		await click(entry(container, 'Launch Lumivex 2025.1'));
		expect(state(container)).toEqual(IN_EFFECT);
		await click(header(container, 'accordion-client'));
		await click(entry(container, 'Launch CW Client 2025.1'));
		expect(bridge.last('collect_data_and_launch_app').args.installation).toEqual(CLIENT_2025);
		expect(bridge.callsOf('preference_reset_test')).toHaveLength(1);
	});

	it('reverts to off, and stays in effect when the revert is refused; the focus stays with the user', async () => {
		const { bridge, container } = await armed((b) => b.answer('preference_reset_test', { message: 'Reset.' }));
		await click(entry(container, 'Launch Lumivex 2025.1'));
		expect(state(container)).toEqual(IN_EFFECT);

		controls(container).revert.focus();
		await click(controls(container).revert);
		// As the engine does with a focused control that becomes disabled.
		document.activeElement.blur();
		expect(statusText(container)).toBe('Reverting changes...');
		expect(controls(container).revert.textContent.trim()).toBe('Reverting...');
		expect(controls(container).revert.querySelector('.loading-spinner.inline')).not.toBeNull();
		expect(controls(container).revert).toBeDisabled();
		bridge.last('revert_preference_reset').reject('Failed to delete Varnix folder: in use');
		await settle();
		expect(statusText(container)).toBe('Error: Failed to delete Varnix folder: in use');
		expect(statusBox(container)).toHaveClass('error');
		expect(state(container)).toEqual(IN_EFFECT);
		expect(document.activeElement).toBe(controls(container).revert);

		// The engine may still hold the focus on the disabled button when the revert ends.
		await click(controls(container).revert);
		expect(bridge.last('revert_preference_reset').args).toEqual({});
		bridge.last('revert_preference_reset').resolve({ message: 'Your preferences are back.' });
		await settle();
		expect(statusText(container)).toBe('Your preferences are back.');
		expect(statusBox(container)).toHaveClass('success');
		expect(state(container)).toEqual(OFF);
		// The button stays disabled; the toggle, usable again, takes the focus.
		expect(document.activeElement).toBe(controls(container).toggle);
	});

	it('keeps a collection result in front while a revert runs', async () => {
		const { bridge, container } = await armed((b) =>
			b.answer('preference_reset_test', { message: 'Reset.' }).answer('collect_data_and_launch_app', COLLECTED)
		);
		await click(entry(container, 'Launch Lumivex 2025.1'));
		await click(header(container, 'accordion-server'));
		await click(entry(container, 'Launch CW Server 2025.1'));
		expect(controls(container).revert).toBeEnabled();

		await click(controls(container).revert);
		expect(statusText(container)).toContain('Varnix Viduruz Log Files (ada)');
		expect(controls(container).revert.textContent.trim()).toBe('Reverting...');
		bridge.last('revert_preference_reset').resolve({ message: 'Reverted.' });
		await settle();
		expect(statusText(container)).toContain('Varnix Viduruz Log Files (ada)');
		expect(state(container)).toEqual(OFF);
	});

	it('keeps a reset in effect across reloads of the page until a revert succeeds', async () => {
		const reload = async (view, setup) => {
			view.unmount();
			return renderPage(undefined, setup);
		};
		let view = await armed((b) => b.answer('preference_reset_test', { message: 'Reset.' }));
		await click(entry(view.container, 'Launch Lumivex 2025.1'));
		expect(state(view.container)).toEqual(IN_EFFECT);

		view = await reload(view, (b) => b.answer('revert_preference_reset', { message: 'Reverted.' }));
		expect(state(view.container)).toEqual(IN_EFFECT);
		await click(controls(view.container).revert);
		expect(state(view.container)).toEqual(OFF);

		view = await reload(view);
		expect(state(view.container)).toEqual(OFF);
		// Armed only, or back to armed by a refusal: a reload starts off.
		await click(controls(view.container).toggle);
		view.bridge.refuse('preference_reset_test', 'Failed to rename Varnix folder: busy');
		await click(entry(view.container, 'Launch Lumivex 2025.1'));
		expect(state(view.container)).toEqual(ARMED);
		view = await reload(view);
		expect(state(view.container)).toEqual(OFF);
	});

	it('words a late refusal by the mode in force when it arrives', async () => {
		const { bridge, container } = await armed((b) => b.answer('revert_preference_reset', { message: 'Reverted.' }));
		await click(entry(container, 'Launch Lumivex 2025.1'));
		bridge.last('preference_reset_test').resolve({ message: 'Reset.' });
		await settle();

		// A second test runs while a revert succeeds; the toggle is off when the refusal comes.
		await click(entry(container, 'Launch Lumivex 2024.2'));
		await click(controls(container).revert);
		bridge.last('preference_reset_test').reject(PREVIOUS_CLEANUP);
		await settle();
		// Collection mode now: the refusal neither re-arms the reset nor replaces the revert's message.
		expect(state(container)).toEqual(OFF);
		expect(statusText(container)).toBe('Reverted.');
	});
});

describe('installation lists', () => {
	const many = (type, n) => Array.from({ length: n }, (_, i) => installation(type, `202${i}.0`));

	it('opens one list at a time; a click on an entry leaves its list open', async () => {
		const { container } = await renderPage(undefined, (b) => b.answer('get_os_username', 'ada'));
		const open = () => [...container.querySelectorAll('.accordion-item.open')].map((e) => e.classList[1]);
		expect(open()).toEqual(['accordion-lvx']);
		expect(header(container, 'accordion-lvx')).toHaveAttribute('aria-expanded', 'true');

		await click(header(container, 'accordion-server'));
		expect(open()).toEqual(['accordion-server']);
		expect(header(container, 'accordion-lvx')).toHaveAttribute('aria-expanded', 'false');
		expect(container.querySelector('.accordion-lvx .accordion-body')).toBeNull();

		await click(entry(container, 'Launch CW Server 2025.1'));
		expect(open()).toEqual(['accordion-server']);

		await click(header(container, 'accordion-server'));
		expect(open()).toEqual([]);

		// A click on an open list's background closes it too.
		await click(header(container, 'accordion-client'));
		await click(container.querySelector('.accordion-client .accordion-body'));
		expect(open()).toEqual([]);
	});

	it('toggles a list from the keyboard with Enter and Space only', async () => {
		const { container } = await renderPage();
		const wrapper = header(container, 'accordion-server').closest('[role="button"]');
		expect(wrapper).toHaveAttribute('tabindex', '0');

		const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
		wrapper.dispatchEvent(enter);
		await settle();
		expect(enter.defaultPrevented).toBe(true);
		expect(container.querySelector('.accordion-server.open')).not.toBeNull();

		await fireEvent.keyDown(wrapper, { key: 'a' });
		expect(container.querySelector('.accordion-server.open')).not.toBeNull();
		await fireEvent.keyDown(wrapper, { key: ' ' });
		expect(container.querySelector('.accordion-server.open')).toBeNull();
	});

	it('shows each entry with its icon, path and label, and scrolls only past 3 entries', async () => {
		const { container } = await renderPage([...many('LVX', 4), ...many('CWServer', 3)]);
		const button = entry(container, 'Launch Lumivex 2020.0');
		expect(button).toHaveAttribute('title', 'Path: ' + many('LVX', 1)[0].executable_path);
		const icon = button.querySelector('img.button-icon');
		expect(icon).toHaveAttribute('src', '/LVX Icon.png');
		expect(icon).toHaveAttribute('alt', 'LVX');
		expect(container.querySelector('.accordion-lvx .version-list-wrapper')).toHaveClass('scrollable');

		await click(header(container, 'accordion-server'));
		expect(container.querySelector('.accordion-server .version-list-wrapper')).not.toHaveClass('scrollable');
		expect(entry(container, 'Launch CW Server 2020.0').querySelector('img')).toHaveAttribute('alt', 'CW Server');
		expect(container.querySelector('.accordion-client')).toBeNull();
	});
});

describe('AccordionItem', () => {
	it('toggles itself and keeps its value until the owner passes another', async () => {
		const { container, rerender } = render(AccordionItem, { clazz: 'extra' });
		const root = container.querySelector('.accordion-item');
		const button = root.querySelector('.accordion-header');
		expect(root).toHaveClass('extra');
		expect(button.textContent.trim()).toBe('Accordion Title');
		expect(root.querySelector('svg.chevron path')).toHaveAttribute('d', 'm6 9 6 6 6-6');
		expect(button).toHaveAttribute('aria-expanded', 'false');
		expect(root.querySelector('.accordion-body')).toBeNull();

		await fireEvent.click(button);
		expect(root).toHaveClass('open');
		expect(button).toHaveAttribute('aria-expanded', 'true');
		expect(root.querySelector('.accordion-body')).not.toBeNull();

		await rerender({ open: false, title: 'Other' });
		expect(root).not.toHaveClass('open');
		expect(button.textContent.trim()).toBe('Other');
	});
});
