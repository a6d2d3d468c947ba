// The window may open the page as ".../index.html"; that is the one route "/".
export function reroute({ url }) {
	if (url.pathname.endsWith('/index.html')) return '/';
}
