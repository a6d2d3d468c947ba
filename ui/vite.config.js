import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vite';

export default defineConfig({
	plugins: [sveltekit(), svelteTesting()],
	server: { port: 1420, strictPort: true },
	test: {
		environment: 'jsdom',
		include: ['src/**/*.test.js'],
		setupFiles: ['./src/test-setup.js']
	}
});
