import { invoke, listen } from './bridge.js';

export const LOGS_TAB = 'viduruz-tools';
export const COMMANDLINE_TAB = 'commandline-renderer';

const INITIAL_SCAN_MESSAGE = 'Scanning for installations...';
const PREVIOUS_CLEANUP = 'Previous cleanup did not occur';
// A reset left in effect, and every refusal that sends the user to "Revert &
// Cleanup" (a program of the test still running), keep that button enabled.
const CLICK_REVERT = 'click Revert & Cleanup';
const LICENSE_ERROR_PREFIX = 'LICENSE_ERROR:';
// A reset in effect outlives a reload of the page, for the life of the window.
const RESET_IN_EFFECT_KEY = 'viduruz.prefResetActive';

function rememberedResetInEffect() {
	try {
		return sessionStorage.getItem(RESET_IN_EFFECT_KEY) === 'true';
	} catch {
		return false; // no storage for this page: as a fresh start
	}
}

function rememberResetInEffect(active) {
	try {
		if (active) sessionStorage.setItem(RESET_IN_EFFECT_KEY, 'true');
		else sessionStorage.removeItem(RESET_IN_EFFECT_KEY);
	} catch {
		// not kept: a reload then starts as a fresh window does
	}
}

/** The host rejects with its own text; anything else (a refused subscription) gives its message. */
export function errorText(error) {
	if (typeof error === 'string') return error;
	if (error instanceof Error) return error.message;
	return String(error);
}

export function isErrorText(text) {
	return typeof text === 'string' && text.startsWith('Error:');
}

/** Appends folder names to a profile path with the host's own separator. */
export function joinProfilePath(profile, ...parts) {
	// A POSIX host answers with "/" separators; Windows paths keep the backslash.
	const sep = !profile.includes('\\') && profile.includes('/') ? '/' : '\\';
	return [profile, ...parts].join(sep);
}

/** Cuts a result's second part at its "Desktop" word, where the button goes. */
export function splitAtDesktop(text) {
	const at = typeof text === 'string' ? text.indexOf('Desktop') : -1;
	if (at < 0) return null;
	return { before: text.slice(0, at), after: text.slice(at + 'Desktop'.length) };
}

export function launchKey(installation) {
	return `${installation.launch_type}-${installation.version ?? ''}`;
}

/** State of both tabs and every operation of the page. */
export class PageState {
	isBusy = $state(false);
	isScanning = $state(true);
	scanMessage = $state(INITIAL_SCAN_MESSAGE);
	lvxInstallations = $state.raw([]);
	cwServerInstallations = $state.raw([]);
	cwClientInstallations = $state.raw([]);
	scanFailed = $state(false);
	statusMessage = $state('Select an application above to start gathering logs for Varnix Viduruz.');
	activeLaunchKey = $state('');
	collectResult = $state.raw(null);
	openAccordion = $state('lvx');
	activeTab = $state(LOGS_TAB);
	// In effect, the toggle is on.
	prefResetEnabled = $state(rememberedResetInEffect());
	#prefResetActive = $state(rememberedResetInEffect());
	get prefResetActive() {
		return this.#prefResetActive;
	}
	set prefResetActive(active) {
		this.#prefResetActive = active;
		rememberResetInEffect(active);
	}
	prefResetMessage = $state('');
	isReverting = $state(false);
	commandlineVersions = $state.raw([]);
	selectedVersion = $state.raw(null);
	useCustomFile = $state(false);
	customFilePath = $state('');
	useProjectOutputPath = $state(false);
	isRendering = $state(false);
	renderResult = $state.raw(null);
	renderError = $state('');
	renderProgress = $state('');
	customFileWarningShown = $state(false);
	isDeletingLicense = $state(false);
	licenseResetMessage = $state('');
	isLaunchingLicenseSelection = $state(false);
	licenseSelectionMessage = $state('');

	lvxScrollable = $derived(this.lvxInstallations.length > 3);
	serverScrollable = $derived(this.cwServerInstallations.length > 3);
	clientScrollable = $derived(this.cwClientInstallations.length > 3);

	mounted = false;
	#unlisteners = [];
	// The refusal the last failed Browse put into `renderError`.
	#browseRefusal = null;

	// ---- start-up and unmount ----

	async start() {
		this.mounted = true;
		try {
			await this.#subscribe('status_update', (event) => {
				console.log('[Status Update]:', event.payload);
			});
			await this.#subscribe('render_progress', (event) => {
				console.log('[Render Progress]:', event.payload);
				this.renderProgress = event.payload;
			});
			if (!this.mounted) return;
			const found = await invoke('scan_lvx_installations', {});
			if (this.mounted) this.#applyScan(found);
		} catch (error) {
			console.error('Error during initialization or scanning:', error);
			if (this.mounted) {
				this.scanMessage = `Error during scan: ${errorText(error)}`;
				this.scanFailed = true;
			}
		} finally {
			if (this.mounted) this.isScanning = false;
		}
	}

	async #subscribe(name, handler) {
		if (!this.mounted) return;
		const unlisten = await listen(name, handler);
		// A subscription that completes after unmount is released at once.
		if (this.mounted) this.#unlisteners.push(unlisten);
		else release(unlisten);
	}

	#applyScan(found) {
		const list = Array.isArray(found) ? found : [];
		if (list.length === 0) {
			this.scanFailed = true;
			return;
		}
		this.lvxInstallations = list.filter((i) => i.launch_type === 'LVX');
		this.cwServerInstallations = list.filter((i) => i.launch_type === 'CWServer');
		this.cwClientInstallations = list.filter((i) => i.launch_type === 'CWClient');
		this.commandlineVersions = [...this.lvxInstallations];
		if (this.commandlineVersions.length > 0) this.selectedVersion = this.commandlineVersions[0];
	}

	/** What the first tab's error box says after a failed scan. */
	get scanFailureText() {
		return this.scanMessage === INITIAL_SCAN_MESSAGE ? 'No installations found.' : this.scanMessage;
	}

	stop() {
		this.mounted = false;
		for (const unlisten of this.#unlisteners.splice(0)) release(unlisten);
	}

	// ---- tabs and lists ----

	selectTab = (tab) => {
		if (this.activeTab !== tab) this.activeTab = tab;
	};

	toggleAccordion = (key) => {
		this.openAccordion = this.openAccordion === key ? null : key;
	};

	// ---- Logs & Troubleshooting ----

	handleLaunch = async (installation) => {
		if (this.isBusy) return;
		this.isBusy = true;
		this.activeLaunchKey = launchKey(installation);
		console.log('Calling backend with:', installation);
		this.collectResult = null;
		this.prefResetMessage = '';

		const resetMode = () => this.prefResetEnabled && installation.launch_type === 'LVX';
		try {
			if (resetMode()) {
				console.log('Invoking preference_reset_test');
				const answer = await invoke('preference_reset_test', { installation });
				this.prefResetMessage = answer?.message ?? '';
				this.prefResetActive = true;
			} else {
				let user = 'User';
				try {
					user = await invoke('get_os_username', {});
				} catch (error) {
					console.warn('Could not retrieve OS username:', error);
				}
				const profile = await invoke('get_user_profile_path', {});
				const targetPath = joinProfilePath(profile, 'Desktop', `Varnix Viduruz Log Files (${user})`);
				console.log(`Using target directory: ${targetPath}`);
				const answer = await invoke('collect_data_and_launch_app', { installation, targetPath });
				this.collectResult = answer;
				this.statusMessage = '';
			}
		} catch (error) {
			console.error('Error during operation:', error);
			const text = errorText(error);
			// A revert that succeeded meanwhile has turned the toggle off.
			if (resetMode()) {
				this.prefResetMessage = text.includes(PREVIOUS_CLEANUP) ? text : `Error: ${text}`;
				this.prefResetActive = text.includes(PREVIOUS_CLEANUP) || text.includes(CLICK_REVERT);
			} else {
				this.statusMessage = `Error: ${text}`;
			}
		} finally {
			this.isBusy = false;
			this.activeLaunchKey = '';
		}
	};

	handleRevert = async () => {
		if (this.isReverting) return;
		this.isReverting = true;
		this.prefResetMessage = 'Reverting changes...';
		try {
			const answer = await invoke('revert_preference_reset', {});
			this.prefResetMessage = answer?.message ?? '';
			this.prefResetActive = false;
			this.prefResetEnabled = false;
		} catch (error) {
			console.error('Error during preference revert:', error);
			this.prefResetMessage = `Error: ${errorText(error)}`;
		} finally {
			this.isReverting = false;
		}
	};

	handleOpenDesktop = async () => {
		const folderName = this.collectResult?.folder_name ?? '';
		console.log('[Debug] Attempting to open and highlight folder:', folderName);
		try {
			const profile = await invoke('get_user_profile_path', {});
			const desktopPath = joinProfilePath(profile, 'Desktop');
			console.log('[Debug] Using physical desktop path:', desktopPath);
			const answer = await invoke('open_desktop_and_highlight_folder', { folderName, desktopPath });
			console.log('[Debug] Desktop opened successfully:', answer);
		} catch (error) {
			console.error('[Debug] Failed to open and highlight folder:', error);
			this.statusMessage = `Error: ${errorText(error)}`;
			this.collectResult = null;
		}
	};

	// ---- Commandline Test ----

	// A licence operation ends every running renderer: a render started meanwhile would be ended too.
	get runDisabled() {
		return (
			this.isRendering ||
			this.isDeletingLicense ||
			this.isLaunchingLicenseSelection ||
			(this.useCustomFile && !this.customFilePath)
		);
	}

	get resetLicenseDisabled() {
		return this.isRendering || !this.selectedVersion || this.isDeletingLicense;
	}

	/** The text of a licence error without its marker, or null for any other render error. */
	get licenseErrorText() {
		return this.renderError.startsWith(LICENSE_ERROR_PREFIX)
			? this.renderError.slice(LICENSE_ERROR_PREFIX.length)
			: null;
	}

	handleRunTest = async () => {
		if (!this.selectedVersion) {
			this.renderError = 'No commandline version selected';
			return;
		}
		this.isRendering = true;
		this.renderResult = null;
		this.renderError = '';
		this.renderProgress = '';
		this.licenseResetMessage = '';
		this.licenseSelectionMessage = '';
		this.customFileWarningShown = false;
		try {
			const answer = await invoke('run_commandline_render', {
				installation: this.selectedVersion,
				filePath: this.useCustomFile ? this.customFilePath : 'bundled',
				forceStandardOutput: !this.useProjectOutputPath
			});
			this.renderResult = answer;
			this.renderProgress = '';
		} catch (error) {
			console.error('Error running render:', error);
			this.renderError = errorText(error);
			this.renderProgress = '';
		} finally {
			this.isRendering = false;
		}
	};

	handleStopRender = async () => {
		try {
			const answer = await invoke('stop_render', {});
			console.log('[Info] Stop render result:', answer);
		} catch (error) {
			console.error('Error stopping render:', error);
			this.renderError = `Failed to stop render: ${errorText(error)}`;
			this.isRendering = false;
		}
	};

	handleResetTest = () => {
		this.selectedVersion = this.commandlineVersions[0] ?? null;
		this.useCustomFile = false;
		this.useProjectOutputPath = false;
		this.customFileWarningShown = false;
		this.isRendering = false;
		this.customFilePath = '';
		this.renderError = '';
		this.renderProgress = '';
		this.licenseResetMessage = '';
		this.licenseSelectionMessage = '';
		this.renderResult = null;
		console.log('Commandline Test tab reset to initial state');
	};

	handleResetLicense = async () => {
		const installation = this.selectedVersion;
		if (!installation || this.isDeletingLicense) return;
		this.isDeletingLicense = true;
		this.licenseResetMessage = '';
		this.licenseSelectionMessage = '';
		this.renderResult = null;
		this.renderError = '';
		try {
			const answer = await invoke('delete_license_file', { installation });
			if (String(answer).startsWith('No license found')) {
				console.log('[Debug] No license found, command line already launched by backend');
				this.licenseResetMessage = answer;
			} else {
				console.log('[Debug] License deleted successfully, launching Commandline renderer');
				try {
					this.licenseResetMessage = await invoke('launch_commandline_renderer', { installation });
				} catch (error) {
					console.error('Error launching Commandline renderer:', error);
					this.licenseResetMessage = `${answer} However, failed to launch Commandline renderer: ${errorText(error)}`;
				}
			}
		} catch (error) {
			console.error('Error deleting license file:', error);
			this.licenseResetMessage = `Error: ${errorText(error)}`;
		} finally {
			this.isDeletingLicense = false;
		}
	};

	handleApplyLicense = async () => {
		const installation = this.selectedVersion;
		if (!installation || this.isLaunchingLicenseSelection) return;
		this.isLaunchingLicenseSelection = true;
		this.licenseSelectionMessage = '';
		this.renderResult = null;
		this.renderError = '';
		this.licenseResetMessage = '';
		try {
			this.licenseSelectionMessage = await invoke('launch_license_selection', { installation });
		} catch (error) {
			console.error('Error launching license selection:', error);
			this.licenseSelectionMessage = `Error: ${errorText(error)}`;
		} finally {
			this.isLaunchingLicenseSelection = false;
		}
	};

	handleBrowse = async () => {
		try {
			const path = await invoke('browse_for_file', {});
			if (path) {
				this.customFilePath = path;
				// "No file selected" no longer holds once a file is chosen; a render's error stays.
				if (this.renderError === this.#browseRefusal) this.renderError = '';
			}
		} catch (error) {
			console.error('Error browsing for file:', error);
			this.renderError = this.#browseRefusal = errorText(error);
		}
	};

	handleBundledFileSelection = () => {
		this.useCustomFile = false;
		this.customFileWarningShown = false;
		this.renderResult = null;
		this.renderError = '';
		console.log('Bundled file selected');
	};

	handleCustomFileSelection = () => {
		console.log('handleCustomFileSelection called, customFileWarningShown:', this.customFileWarningShown);
		this.useCustomFile = true;
		this.customFileWarningShown = true;
		this.renderResult = null;
		this.renderError = '';
		console.log('useCustomFile set to true, warning will be displayed in UI');
	};

	handleOpenRenderFolder = async () => {
		try {
			await invoke('open_render_output_folder', {});
		} catch (error) {
			console.error('Error opening render folder:', error);
			this.renderError = 'Could not open render folder.';
			this.renderResult = null;
		}
	};
}

function release(unlisten) {
	if (typeof unlisten !== 'function') return;
	Promise.resolve()
		.then(() => unlisten())
		.catch((error) => console.warn('Could not remove an event subscription:', error));
}
