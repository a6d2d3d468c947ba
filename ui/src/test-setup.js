import '@testing-library/jest-dom/vitest';
import { beforeEach } from 'vitest';

// Each test is a window of its own: nothing kept from the one before.
beforeEach(() => sessionStorage.clear());
