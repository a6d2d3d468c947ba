import { tick } from 'svelte';

/**
 * Runs a control's operation and keeps the keyboard focus with the user.
 *
 * The page disables a control while its operation runs (or removes it, as
 * "Stop Render"), and the engine then drops the focus to the document, so the
 * next Tab starts again at the top of the page. When the control held the
 * focus as it was used, the focus goes back to it once the operation has
 * ended and it is enabled again, or else to `fallback()`, unless the user has
 * put the focus somewhere else meanwhile.
 */
export async function keepFocus(event, operation, fallback = () => null) {
	const control = event.currentTarget;
	const held = document.activeElement === control;
	await operation();
	if (!held) return;
	await tick();
	// The engine may not yet have dropped the focus from a control it has
	// just disabled.
	const active = document.activeElement;
	if (active && active !== document.body && active !== control) return;
	for (const target of [control, fallback()]) {
		if (target?.isConnected && !target.disabled) {
			target.focus();
			return;
		}
	}
}
