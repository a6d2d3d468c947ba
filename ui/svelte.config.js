import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	kit: {
		// The window embeds these files and serves them from its own scheme, so
		// every asset path stays relative to the document.
		adapter: adapter({ pages: 'build', assets: 'build', strict: true }),
		paths: { relative: true }
	}
};

export default config;
