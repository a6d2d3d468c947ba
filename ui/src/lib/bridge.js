// The one place that talks to the window's injected host bridge.

function host() {
	const bridge = typeof window === 'undefined' ? undefined : window.__VIDURUZ__;
	if (!bridge) throw new Error('The host bridge is not available.');
	return bridge;
}

/** Calls a host command; commands without arguments get an empty object. */
export function invoke(name, args = {}) {
	try {
		return Promise.resolve(host().invoke(name, args));
	} catch (error) {
		return Promise.reject(error);
	}
}

/** Subscribes to a host event; resolves with the async removal function. */
export function listen(eventName, handler) {
	try {
		return Promise.resolve(host().listen(eventName, handler));
	} catch (error) {
		return Promise.reject(error);
	}
}
