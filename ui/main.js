// Cindral Desktop page script. The page stores nothing: it paints the core's snapshot, calls
// commands through the shell's bridge and follows the core's events. Every text that comes from
// the core is put in as text (textContent), never as markup.
'use strict';

// ---------------------------------------------------------------------------------------------
// Bridge

const bridge = window.cindral;

function invoke(command, args = {}) {
  return bridge.invoke(command, args);
}

function listen(event, handler) {
  return bridge.listen(event, handler);
}

// A rejection carries the one user-facing sentence; show its text form.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// ---------------------------------------------------------------------------------------------
// Page state

let snapshot = null;
let currentView = 'overview';
let refreshTimer = null;
let toastTimer = null;
let localSyncing = false;
let syncActive = false;
let syncProgress = null;
let syncTrigger = null;

// Snapshot reads may overlap and answer in any order: each read is numbered and an answer older
// than the one last painted is dropped, so a stale snapshot never paints over a newer one.
let snapshotReadsStarted = 0;
let snapshotReadPainted = 0;

const VIEW_TITLES = {
  overview: ['Desktop sync', 'Overview'],
  fonts: ['Font sync', 'Fonts'],
  graphics: ['Graphics sync', 'Graphics'],
  projects: ['Project downloads', 'Saved projects'],
  settings: ['Preferences', 'Settings'],
};

const CONNECT_TITLE = ['Desktop sync', 'Connect this computer'];

const PHASE_LABELS = {
  scanning: 'Scanning your fonts…',
  uploading: 'Uploading fonts',
  checking: 'Checking your catalog…',
  downloading: 'Installing fonts',
  removing: 'Removing fonts',
  graphics: 'Syncing graphics',
  projects: 'Downloading saved projects',
  finishing: 'Finishing up…',
};

// ---------------------------------------------------------------------------------------------
// Small helpers

function byId(id) {
  return document.getElementById(id);
}

function setHidden(element, hidden) {
  element.hidden = Boolean(hidden);
}

// Builds an element from fixed parts; `text` always goes in as text.
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function plural(count, one, many) {
  return count === 1 ? one : many;
}

function parseDate(value) {
  if (!value) return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

function formatDate(value) {
  if (!value) return 'Not synced yet';
  const date = parseDate(value);
  if (!date) return String(value);
  return `Last synced ${date.toLocaleString()}`;
}

// ---------------------------------------------------------------------------------------------
// Reading and painting the snapshot

async function refresh() {
  const read = ++snapshotReadsStarted;
  let next;
  try {
    next = await invoke('app_snapshot');
  } catch (error) {
    if (read <= snapshotReadPainted) return;
    // Before the first paint the loading section shows why; afterwards it is hidden, so the
    // page stays as it was last painted.
    const loading = byId('loading-view');
    loading.replaceChildren(el('p', null, `Could not load Cindral Desktop: ${errorText(error)}`));
    return;
  }
  if (read <= snapshotReadPainted) return;
  snapshotReadPainted = read;
  render(next);
}

// True when the read painted; false when it failed or a newer read had already painted.
async function refreshPainted() {
  const before = snapshotReadPainted;
  await refresh();
  return snapshotReadPainted !== before;
}

function scheduleRefresh() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    refresh();
    if (currentView === 'graphics') loadGraphics();
    else if (currentView === 'projects') loadProjects();
  }, 200);
}

function render(next) {
  snapshot = next;
  setHidden(byId('loading-view'), true);

  const connected = Boolean(next.connected);
  setHidden(byId('pairing-view'), connected);
  setHidden(byId('app-view'), !connected);
  setHidden(byId('sync-button'), !connected);
  byId('connection-dot').classList.toggle('connected', connected);
  byId('connection-label').textContent = connected ? 'Connected to Cindral' : 'Not connected';
  paintTitle();

  if (!connected) {
    renderPairing(next);
    return;
  }

  stopPairingPoll();
  renderHero(next);
  paintSyncControls();
  renderStats(next);
  renderSettings(next);
  paintFontsView(next);
  renderFontErrors(next.recentErrors || []);
  renderGraphics(next);
  renderProjectsCard(next);
  renderPendingWrites(next.pendingWrites || []);
  renderAutoSyncDescription(next);

  const lastError = next.lastError;
  byId('error-message').textContent = lastError || '';
  setHidden(byId('error-notice'), !lastError);
}

function isSyncing() {
  return Boolean((snapshot && snapshot.syncing) || localSyncing || syncActive);
}

// The progress panel, the "Sync now" button and the sync state label.
function paintSyncControls() {
  const syncing = isSyncing();
  renderSyncProgress(syncing);
  const button = byId('sync-button');
  button.disabled = syncing;
  button.textContent = syncing ? 'Syncing…' : 'Sync now';
  renderSyncState(snapshot, syncing);
}

// ---------------------------------------------------------------------------------------------
// Views

// The top bar names what is shown: the chosen view, or the connection card while the computer is
// not connected (the chosen view is kept for when it is again).
function paintTitle() {
  const showingCard = Boolean(snapshot) && !snapshot.connected;
  const [eyebrow, title] = showingCard ? CONNECT_TITLE : VIEW_TITLES[currentView];
  byId('view-eyebrow').textContent = eyebrow;
  byId('view-title').textContent = title;
}

function setView(name) {
  if (!VIEW_TITLES[name]) return;
  // Another view opens at its top, not where the last one was scrolled to.
  if (name !== currentView) window.scrollTo(0, 0);
  currentView = name;
  for (const view of Object.keys(VIEW_TITLES)) {
    setHidden(byId(`view-${view}`), view !== name);
  }
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.view === name);
  }
  paintTitle();
  if (name === 'graphics') loadGraphics();
  else if (name === 'projects') loadProjects();
}

// ---------------------------------------------------------------------------------------------
// Toast and confirmation

function showToast(message, isError = false, duration = 4500) {
  const toast = byId('toast');
  toast.textContent = String(message);
  toast.classList.toggle('error', Boolean(isError));
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    toast.hidden = true;
  }, duration);
}

function toastError(error) {
  showToast(errorText(error), true);
}

// The web view's own confirm() cannot be relied on, so the page asks with its own modal dialog.
function confirmDialog(title, message, options = {}) {
  const { confirmLabel = 'Continue', danger = false } = options;
  const dialog = byId('confirm-dialog');
  byId('confirm-title').textContent = title;
  byId('confirm-message').textContent = message;
  const accept = byId('confirm-accept');
  accept.textContent = confirmLabel;
  accept.className = danger ? 'button danger' : 'button primary';
  // The tooltip of the control that opened the dialog would stay over it: the titles under the
  // pointer are taken away while the dialog is open.
  const titled = Array.from(document.querySelectorAll('[title]:hover'), (node) => [node, node.title]);
  for (const [node] of titled) node.removeAttribute('title');
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      for (const [node, title] of titled) node.title = title;
      resolve(dialog.returnValue === 'confirm');
    }, { once: true });
    dialog.returnValue = 'cancel';
    dialog.showModal();
    byId('confirm-cancel').focus();
  });
}

// ---------------------------------------------------------------------------------------------
// Sync now and the sync progress panel

function syncSummary(report) {
  let text = `Sync complete: ${report.uploaded || 0} uploaded, ${report.installed || 0} installed, ${report.removed || 0} removed`;
  const projects = report.projectsDownloaded || 0;
  if (projects > 0) {
    text += `, ${projects} ${plural(projects, 'project file downloaded', 'project files downloaded')}`;
  }
  if (report.failed > 0) text += `, ${report.failed} need attention`;
  if (report.waiting > 0) text += `, ${report.waiting} waiting for a file to be closed`;
  return `${text}.`;
}

async function syncNow() {
  if (localSyncing) return;
  localSyncing = true;
  const button = byId('sync-button');
  button.disabled = true;
  button.textContent = 'Syncing…';
  byId('sync-state-label').textContent = 'Syncing fonts…';
  renderSyncProgress(true);
  try {
    const report = (await invoke('sync_now')) || {};
    if (report.alreadyRunning) showToast('A sync is already running.');
    else showToast(syncSummary(report), report.failed > 0);
  } catch (error) {
    toastError(error);
  }
  localSyncing = false;
  // A failed re-read must not leave the button stuck on "Syncing…".
  if (!(await refreshPainted()) && snapshot && snapshot.connected) paintSyncControls();
}

function renderSyncProgress(syncing) {
  setHidden(byId('sync-progress'), !syncing);
  if (!syncing) return;
  const progress = syncProgress;
  byId('sync-progress-label').textContent = (progress && PHASE_LABELS[progress.phase]) || 'Syncing…';
  const count = byId('sync-progress-count');
  const fill = byId('sync-progress-fill');
  const total = progress ? Number(progress.total) || 0 : 0;
  if (total > 0) {
    const done = Number(progress.done) || 0;
    count.textContent = `${Math.min(done + 1, total)} of ${total}`;
    fill.style.width = `${(done / total) * 100}%`;
    fill.classList.remove('indeterminate');
  } else {
    count.textContent = '';
    fill.style.removeProperty('width');
    fill.classList.add('indeterminate');
  }
}

function onSyncStarted(event) {
  const payload = (event && event.payload) || {};
  fontsSyncStarted();
  syncActive = true;
  syncTrigger = payload.trigger || null;
  syncProgress = null;
  renderSyncProgress(true);
}

function onSyncProgress(event) {
  const payload = event && event.payload;
  if (!payload) return;
  syncProgress = payload;
  fontsSyncProgress(payload);
  if (syncActive) renderSyncProgress(true);
}

function onSyncFinished(event) {
  const payload = event && event.payload;
  fontsSyncFinished();
  const trigger = syncTrigger;
  syncActive = false;
  syncProgress = null;
  syncTrigger = null;
  renderSyncProgress(localSyncing);
  if (trigger !== 'tray' || !payload) return;
  if (payload.error) {
    showToast(payload.error, true);
  } else if (payload.report) {
    const report = payload.report;
    showToast(
      `Sync complete: ${report.uploaded || 0} uploaded, ${report.installed || 0} installed, ${report.removed || 0} removed.`,
      report.failed > 0,
    );
  }
}

// ---------------------------------------------------------------------------------------------
// Fixed icons and small builders

const SVG_NS = 'http://www.w3.org/2000/svg';
const ICON_STAR = ['m12 3.5 2.6 5.4 5.9.8-4.3 4.1 1 5.9-5.2-2.8-5.2 2.8 1-5.9-4.3-4.1 5.9-.8z'];
const ICON_FOLDER = ['M3.5 7.5a2 2 0 0 1 2-2h4l2 2h7a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z'];

// A line icon from the script's own path data; nothing from the core goes in here.
function icon(paths) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

function smallButton(label, onClick) {
  const button = el('button', 'button secondary small', label);
  button.type = 'button';
  button.addEventListener('click', onClick);
  return button;
}

function pill(label, tone, tooltip) {
  const node = el('span', tone ? `status-pill ${tone}` : 'status-pill', label);
  if (tooltip) node.title = tooltip;
  return node;
}

// Paints the counts of a filter group's chips and marks the chosen one.
function paintFilterChips(groupId, active, countFor) {
  for (const chip of byId(groupId).querySelectorAll('.filter-chip')) {
    chip.classList.toggle('active', chip.dataset.filter === active);
    chip.querySelector('span').textContent = String(countFor(chip.dataset.filter));
  }
}

function lowerQuery(text) {
  return text.trim().toLocaleLowerCase();
}

function containsQuery(query, values) {
  if (!query) return true;
  return values.some((value) => typeof value === 'string' && value.toLocaleLowerCase().includes(query));
}

function kilobytes(bytes) {
  return Math.max(1, Math.round((Number(bytes) || 0) / 1024));
}

function formatLocalTime(value, withSeconds) {
  const date = parseDate(value);
  if (!date) return value ? String(value) : '';
  const options = { hour: 'numeric', minute: '2-digit' };
  if (withSeconds) options.second = '2-digit';
  return date.toLocaleTimeString(undefined, options);
}

function formatLocalDateTime(value) {
  const date = parseDate(value);
  if (!date) return value ? String(value) : '';
  return date.toLocaleString();
}

// ---------------------------------------------------------------------------------------------
// Connection card (pairing)

let pollTimer = null;
let pairingPollInFlight = false;
// Each press of "Connect" or "Start over" replaces the connection request; a poll sent before
// that answers for the replaced request and must not stop or fail the new one.
let pairingStarts = 0;
let pairingStarting = false;
let pairingStartOk = false;

const PAIRING_RETRY_NOTE = 'Having trouble reaching Cindral. Retrying automatically…';

function stopPairingPoll() {
  clearTimeout(pollTimer);
  pollTimer = null;
}

function schedulePairingPoll(delay = 1600) {
  stopPairingPoll();
  pollTimer = setTimeout(() => {
    pollTimer = null;
    checkPairing();
  }, delay);
}

function showPairingError(message) {
  byId('pairing-error-message').textContent = message;
  byId('pairing-error').hidden = false;
}

function showPairingRetry(message) {
  const note = byId('pairing-retry');
  note.textContent = message;
  note.hidden = !message;
}

function renderPairing(next) {
  const notice = next.connectionNotice;
  byId('connection-notice-message').textContent = notice || '';
  setHidden(byId('connection-notice'), !notice);
  const pending = next.pendingPairing;
  if (pending) {
    setHidden(byId('pairing-idle'), true);
    setHidden(byId('pairing-active'), false);
    byId('pairing-code').textContent = pending.code || '';
    // A paint never restarts or moves a poll that is scheduled or running.
    if (!pollTimer && !pairingPollInFlight) schedulePairingPoll(350);
  } else {
    stopPairingPoll();
    setHidden(byId('pairing-idle'), false);
    setHidden(byId('pairing-active'), true);
    showBrowserFallback(null);
    byId('start-pairing').disabled = false;
  }
}

async function startPairing(button) {
  pairingStarts += 1;
  pairingStarting = true;
  pairingStartOk = false;
  stopPairingPoll();
  button.disabled = true;
  byId('pairing-error').hidden = true;
  showPairingRetry('');
  showBrowserFallback(null);
  const start = pairingStarts;
  let pairing;
  try {
    pairing = (await invoke('start_pairing')) || {};
  } catch (error) {
    showPairingError(errorText(error));
    button.disabled = false;
    pairingStarting = false;
    return;
  }
  byId('connection-notice').hidden = true;
  byId('pairing-idle').hidden = true;
  byId('pairing-active').hidden = false;
  byId('pairing-code').textContent = pairing.code || '';
  // The request is open now: its approval may come from any browser, so polls run whether or not
  // this computer's browser opens.
  schedulePairingPoll(1600);
  pairingStartOk = true;
  pairingStarting = false;
  if (button.id === 'open-pairing') button.disabled = false;
  try {
    await invoke('open_url', { url: pairing.verificationUrl });
  } catch {
    // The core has logged the system's reason; the card gives the address to open elsewhere (the
    // start refused any address off the server's site).
    if (start === pairingStarts) showBrowserFallback(pairing.verificationUrl || '');
  }
}

// Without a browser to open, the card shows the approval address (it carries the code) for the
// user to open anywhere; null hides it.
function showBrowserFallback(address) {
  byId('pairing-address').textContent = address || '';
  byId('pairing-browser').hidden = address === null;
}

async function copyPairingAddress() {
  try {
    await navigator.clipboard.writeText(byId('pairing-address').textContent);
    showToast('Address copied to the clipboard.');
  } catch (error) {
    showToast(`Could not copy the address: ${errorText(error)}`, true);
  }
}

// A poll answered for a request that was replaced while it ran. The new request keeps its own
// pace; its first poll may have come due meanwhile and been skipped, so it is scheduled again.
function answeredForReplacedRequest() {
  pairingPollInFlight = false;
  if (!pollTimer && !pairingStarting && pairingStartOk) schedulePairingPoll(1600);
}

async function checkPairing() {
  if (pairingPollInFlight || (snapshot && snapshot.connected)) return;
  pairingPollInFlight = true;
  const starts = pairingStarts;
  try {
    const poll = (await invoke('poll_pairing')) || {};
    if (starts !== pairingStarts && poll.status !== 'approved') {
      answeredForReplacedRequest();
      return;
    }
    if (poll.status === 'approved') {
      stopPairingPoll();
      showPairingRetry('');
      await refresh();
      if (snapshot && snapshot.connected) showToast('This computer is connected to Cindral.');
      else showPairingError('The computer credential was not saved. Start over with a new code.');
    } else if (poll.status === 'failed') {
      stopPairingPoll();
      showPairingRetry('');
      showPairingError(poll.message || 'The connection request could not be completed. Start over with a new code.');
      await refresh();
    } else if (poll.status === 'retry') {
      showPairingRetry(PAIRING_RETRY_NOTE);
      schedulePairingPoll(Number(poll.retryAfterMs) || 4000);
    } else if (poll.status === 'finalizing') {
      showPairingRetry('');
      schedulePairingPoll(500);
    } else {
      showPairingRetry('');
      schedulePairingPoll(1600);
    }
  } catch (error) {
    if (starts !== pairingStarts) {
      answeredForReplacedRequest();
      return;
    }
    stopPairingPoll();
    showPairingError(errorText(error));
  }
  pairingPollInFlight = false;
}

function onPairingReturned() {
  stopPairingPoll();
  checkPairing();
}

// ---------------------------------------------------------------------------------------------
// Overview and settings

let updateStatus = null;
let updateDownload = null;

function platformName(platform) {
  if (platform === 'macos') return 'macOS';
  if (platform === 'linux') return 'Linux';
  return 'Windows';
}

function renderHero(next) {
  byId('device-name').textContent = next.deviceName || '';
  byId('platform-name').textContent = platformName(next.platform);
  byId('app-version').textContent = next.appVersion || '';
  let line = formatDate(next.lastSyncAt);
  if (next.syncFailures > 0 && next.retryAt && !next.syncPaused) {
    line += ` · retrying ${formatLocalTime(next.retryAt, false)}`;
  }
  byId('last-sync').textContent = line;
}

function renderSyncState(next, syncing) {
  let label = 'Ready to sync';
  if (syncing) label = 'Syncing fonts…';
  else if (next.syncPaused) label = 'Sync paused';
  else if (next.syncFailures > 0) label = 'Will retry';
  byId('sync-state-label').textContent = label;
  setHidden(byId('paused-notice'), !next.syncPaused);
}

function renderStats(next) {
  byId('remote-font-count').textContent = String(next.remoteFontCount || 0);
  const maxFonts = Number(next.entitlements && next.entitlements.maxFonts) || 0;
  byId('font-limit').textContent = maxFonts > 0 ? `of ${maxFonts} fonts` : 'Font sync is part of Velnor and above';
  byId('installed-font-count').textContent = String(next.managedFontCount || 0);
  byId('local-font-count').textContent = String(next.localFontCount || 0);
}

function renderSettings(next) {
  byId('auto-sync').checked = Boolean(next.autoSync);
  byId('launch-at-login').checked = Boolean(next.launchAtLogin);
  byId('server-url').textContent = next.serverUrl || '';
  byId('advanced-version').textContent = next.appVersion || '';
  const input = byId('device-name-input');
  // Never overwrite what the user is typing.
  if (document.activeElement !== input) input.value = next.deviceName || '';
}

function renderAutoSyncDescription(next) {
  byId('auto-sync-description').textContent =
    next.changeFeedAvailable === false
      ? 'Sync changes from this computer within seconds. This server checks for changes from your other computers every 15 minutes.'
      : 'Sync within seconds when fonts or graphics change on this computer or another one, with an hourly full check as a safety net.';
}

function renderGraphics(next) {
  const on = next.syncGraphics !== false;
  byId('sync-graphics').checked = on;
  byId('graphics-folder').textContent = next.graphicsFolder || '';
  setHidden(byId('open-graphics'), !on);
  const skipped = Number(next.skippedGraphicCount) || 0;
  const restore = byId('restore-graphics');
  restore.textContent = `Download ${skipped} skipped`;
  setHidden(restore, !(on && skipped > 0));
  const removed = Number(next.removedGraphicCount) || 0;
  const showRemoved = byId('open-removed-graphics');
  showRemoved.textContent = `Show ${removed} removed`;
  setHidden(showRemoved, !(removed > 0));
  const count = Number(next.remoteGraphicCount) || 0;
  const noun = plural(count, 'SVG', 'SVGs');
  let summary;
  if (!on) summary = 'Graphics sync is off for this computer. Turn it on in Settings.';
  else if (skipped > 0) summary = `${count} ${noun} in your Graphics Library · ${skipped} deleted here and kept off this computer`;
  else summary = `${count} ${noun} in your Graphics Library, kept in sync with this folder`;
  byId('graphics-summary').textContent = summary;
}

function renderProjectsCard(next) {
  const on = next.syncProjects !== false;
  byId('sync-projects').checked = on;
  byId('projects-folder').textContent = next.projectsFolder || '';
  setHidden(byId('open-projects'), !on);
  const count = Number(next.savedProjectCount) || 0;
  let summary;
  if (!on) summary = 'Saved project downloads are off for this computer. Turn them on in Settings.';
  else if (count > 0) summary = `${count} ${plural(count, 'saved project', 'saved projects')}, downloaded to this folder`;
  else summary = 'Save a project on Cindral and its files download here.';
  byId('projects-summary').textContent = summary;
}

// One item of the Overview's lists: a bold first line, a plain line and a small last line.
function listItem(first, middle, last) {
  const item = el('li');
  item.append(el('strong', null, first), el('span', null, middle), el('small', null, last));
  return item;
}

function renderPendingWrites(writes) {
  setHidden(byId('pending-writes-card'), writes.length === 0);
  byId('pending-write-list').replaceChildren(
    ...writes.slice(0, 10).map((write) =>
      listItem(
        `Waiting for ${write.fileName} to be closed`,
        write.operation === 'remove'
          ? 'It will be removed as soon as no app is using it.'
          : 'The new version will be put in place as soon as no app is using it.',
        `Waiting since ${formatLocalDateTime(write.waitingSince)} · next try ${formatLocalTime(write.nextAttemptAt, true)}`,
      ),
    ),
  );
}

const OPERATION_VERBS = { upload: 'Upload', install: 'Install', remove: 'Removal' };

function renderFontErrors(errors) {
  setHidden(byId('font-errors-card'), errors.length === 0);
  byId('font-error-list').replaceChildren(
    ...errors.slice(0, 10).map((problem) => {
      const verb = Object.hasOwn(OPERATION_VERBS, problem.operation) ? OPERATION_VERBS[problem.operation] : String(problem.operation);
      return listItem(problem.fileName, problem.message, `${verb} failed · ${formatLocalDateTime(problem.occurredAt)}`);
    }),
  );
}

// Runs a command that only opens something; a rejection is reported, nothing is re-read.
async function openWith(command, args, prefix = '') {
  try {
    await invoke(command, args);
    return true;
  } catch (error) {
    showToast(`${prefix}${errorText(error)}`, true);
    return false;
  }
}

function openProjectsFolder() {
  return openWith('open_projects_folder', { id: null });
}

async function resumeSync() {
  const button = byId('resume-sync');
  button.disabled = true;
  try {
    await invoke('resume_sync');
    showToast('Sync resumed.');
  } catch (error) {
    toastError(error);
  }
  button.disabled = false;
  await refresh();
}

async function restoreSkippedGraphics() {
  try {
    const count = Number(await invoke('restore_skipped_graphics')) || 0;
    showToast(`Downloading ${count} ${plural(count, 'graphic', 'graphics')} again.`);
  } catch (error) {
    toastError(error);
  }
  await refresh();
}

// A switch whose command answers nothing the page reads; the snapshot read afterwards puts a
// switch whose change failed back to the stored value.
async function changeSwitch(command, args) {
  try {
    await invoke(command, args);
  } catch (error) {
    toastError(error);
  }
  await refresh();
}

async function changeProjectsSync(enabled) {
  await changeSwitch('set_projects_sync', { enabled });
  if (currentView === 'projects') loadProjects();
}

async function changeAutoSync(autoSync) {
  try {
    await invoke('update_preferences', { autoSync });
  } catch (error) {
    // Nothing changed: the switch goes back at once rather than at the next snapshot.
    byId('auto-sync').checked = !autoSync;
    toastError(error);
    return;
  }
  await refresh();
}

async function renameDevice(event) {
  event.preventDefault();
  const button = byId('rename-device');
  const input = byId('device-name-input');
  button.disabled = true;
  try {
    const name = await invoke('rename_device', { name: input.value });
    input.value = name;
    showToast(`This computer is now called ${name}.`);
  } catch (error) {
    toastError(error);
  }
  button.disabled = false;
  await refresh();
}

async function copyDiagnostics() {
  try {
    const text = await invoke('diagnostics_text');
    await navigator.clipboard.writeText(String(text));
    showToast('Diagnostics copied to the clipboard.');
  } catch (error) {
    showToast(`Could not copy diagnostics: ${errorText(error)}`, true);
  }
}

async function disconnectComputer() {
  const confirmed = await confirmDialog(
    'Disconnect this computer?',
    'This computer stops syncing with Cindral. Fonts already installed here stay available.',
    { confirmLabel: 'Disconnect', danger: true },
  );
  if (!confirmed) return;
  let outcome;
  try {
    outcome = await invoke('disconnect');
  } catch (error) {
    toastError(error);
    return;
  }
  await refresh();
  if (outcome && outcome.warning) showToast(outcome.warning, true, 12000);
  else showToast('This computer was disconnected.');
}

function formatBytes(bytes) {
  return `${((Number(bytes) || 0) / 1048576).toFixed(1)} MB`;
}

function renderUpdate() {
  const status = updateStatus;
  if (!status) return;
  const available = status.available;
  const notice = byId('update-notice');
  setHidden(notice, !available);
  if (available) {
    let message = `Version ${available.version} is ready. You have ${status.currentVersion}.`;
    if (status.installing) {
      const total = updateDownload ? Number(updateDownload.total) || 0 : 0;
      message = total > 0
        ? `Downloading ${available.version}: ${formatBytes(updateDownload.downloaded)} of ${formatBytes(total)}…`
        : `Installing ${available.version}…`;
    }
    byId('update-message').textContent = message;
  }
  byId('install-update').disabled = Boolean(status.installing);

  const check = byId('check-updates');
  setHidden(check, status.enabled !== true);
  check.disabled = Boolean(status.checking || status.installing);
  check.textContent = status.checking ? 'Checking…' : 'Check for updates';

  let description;
  if (!status.enabled) description = 'This build does not include updates. Install new versions from Cindral website.';
  else if (available) description = `Version ${available.version} is available.`;
  else if (status.error) description = `The last update check failed: ${status.error}`;
  else if (status.lastCheckedAt) description = `You are up to date (${status.currentVersion}). Last checked ${formatLocalDateTime(status.lastCheckedAt)}.`;
  else description = `Version ${status.currentVersion}. Checks run at launch and every few hours.`;
  byId('update-description').textContent = description;
}

async function refreshUpdate() {
  try {
    updateStatus = await invoke('update_status');
  } catch {
    // The rest of the page does not depend on the updater.
    return;
  }
  renderUpdate();
}

async function checkForUpdates() {
  let status;
  try {
    status = await invoke('check_for_updates');
  } catch (error) {
    toastError(error);
    return;
  }
  updateStatus = status;
  renderUpdate();
  if (!status) return;
  if (status.error) showToast(`Update check failed: ${status.error}`, true);
  else if (!status.available) showToast('You are up to date.');
}

async function installUpdate() {
  const confirmed = await confirmDialog(
    'Install the update?',
    'Cindral will download the update and restart. Syncing resumes after the restart.',
    { confirmLabel: 'Install and restart' },
  );
  if (!confirmed) return;
  updateDownload = null;
  try {
    await invoke('install_update');
  } catch (error) {
    toastError(error);
    refreshUpdate();
  }
}

// ---------------------------------------------------------------------------------------------
// Fonts

let fontSearchQuery = '';
let favoritesOnly = false;
let statusFilter = 'all';
const fontLive = new Map();
let uploadRun = null;
let uploadTicker = null;
let fontListTimer = null;

const FILTER_GROUPS = {
  catalog: ['catalog'],
  pending: ['uploading', 'waiting', 'queued'],
  failed: ['failed'],
  local: ['local'],
};

const FONT_PILLS = {
  catalog: ['In catalog', 'synced'],
  uploading: ['Uploading…', 'uploading'],
  waiting: ['Up next', 'pending'],
  queued: ['Selected', 'pending'],
  failed: ['Failed', 'failed'],
  local: ['Local only', ''],
};

function fontState(font) {
  const live = fontLive.get(font.sha256);
  const status = live ? live.status : null;
  if (status === 'uploading') return 'uploading';
  if (status === 'waiting') return 'waiting';
  if (font.inCdv || status === 'uploaded') return 'catalog';
  if (status === 'failed') return 'failed';
  if (font.selectedForSync) return 'queued';
  return 'local';
}

function matchesStatusFilter(font) {
  return statusFilter === 'all' || (FILTER_GROUPS[statusFilter] || []).includes(fontState(font));
}

function fontLabel(font) {
  return font.familyName || font.fullName || font.fileName || '';
}

function fontSubtitle(font, faceCount = font.faceCount) {
  const names = Array.isArray(font.familyNames) ? font.familyNames : [];
  if (faceCount > 1 && names.length > 0) {
    return `${names.slice(0, 3).join(', ')}${names.length > 3 ? '…' : ''} (${faceCount} faces)`;
  }
  return font.styleName ? `${font.styleName} · ${font.fileName}` : String(font.fileName || '');
}

function fontDetails(font) {
  let details = String(font.format || '').toUpperCase();
  if (font.faceCount > 1) details += ` · ${font.faceCount} faces`;
  return `${details} · ${kilobytes(font.sizeBytes)} KB`;
}

function localFonts() {
  return (snapshot && Array.isArray(snapshot.localFonts) && snapshot.localFonts) || [];
}

// The fonts view's part of the whole-page paint.
function paintFontsView(next) {
  const syncAll = Boolean(next.syncAllFonts);
  byId('sync-all-fonts').checked = syncAll;
  byId('font-selection-hint').textContent = syncAll
    ? 'Every font here uploads automatically, including new ones. Uncheck a font to leave it out.'
    : 'Checked fonts upload automatically.';
  renderCatalogSummary(next);
  byId('favorite-count').textContent = String(localFonts().filter((font) => font.favorite).length);
  renderFonts();
  renderManagedFonts();
}

function renderCatalogSummary(next) {
  const entitlements = next.entitlements;
  if (!entitlements) return;
  let uploadedNow = 0;
  let pending = 0;
  for (const font of localFonts()) {
    const state = fontState(font);
    if (state === 'catalog' && !font.inCdv) uploadedNow += 1;
    if (FILTER_GROUPS.pending.includes(state)) pending += 1;
  }
  const maxFonts = Number(entitlements.maxFonts) || 0;
  const inCatalog = (Number(next.remoteFontCount) || 0) + uploadedNow;
  byId('font-selection-summary').textContent =
    `${inCatalog} in Cindral · ${pending} waiting to upload · ${maxFonts} ${entitlements.tier ?? ''} plan limit`;
  const width = maxFonts > 0 ? (Math.min(maxFonts, inCatalog + pending) / maxFonts) * 100 : 0;
  byId('font-meter-fill').style.width = `${width}%`;
}

function renderStatusCounts(fonts) {
  paintFilterChips('status-filter', statusFilter, (filter) =>
    filter === 'all' ? fonts.length : fonts.filter((font) => (FILTER_GROUPS[filter] || []).includes(fontState(font))).length,
  );
}

function renderFonts() {
  const list = byId('font-list');
  const fonts = localFonts();
  const query = lowerQuery(fontSearchQuery);
  const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
  const visible = fonts
    .filter((font) => !favoritesOnly || font.favorite)
    .filter(matchesStatusFilter)
    .filter((font) =>
      containsQuery(query, [
        font.familyName,
        ...(Array.isArray(font.familyNames) ? font.familyNames : []),
        font.fullName,
        font.styleName,
        font.postscriptName,
        font.fileName,
      ]),
    )
    .sort((a, b) => Number(Boolean(b.inCdv)) - Number(Boolean(a.inCdv)) || collator.compare(fontLabel(a), fontLabel(b)));
  renderStatusCounts(fonts);
  if (visible.length === 0) {
    list.replaceChildren(el('div', 'font-empty', fonts.length ? 'No fonts match these filters.' : 'No user-installed fonts were found.'));
    return;
  }
  list.replaceChildren(...visible.map(fontRow));
}

function fontRow(font) {
  const row = el('div', 'font-row');
  row.dataset.sha = font.sha256;

  const favorite = el('button', font.favorite ? 'favorite-button active' : 'favorite-button');
  favorite.type = 'button';
  favorite.setAttribute('aria-label', font.favorite ? 'Remove from favorites' : 'Add to favorites');
  favorite.setAttribute('aria-pressed', font.favorite ? 'true' : 'false');
  favorite.append(icon(ICON_STAR));
  favorite.addEventListener('click', () => toggleFontFavorite(font));

  const select = el('input', 'font-select');
  select.type = 'checkbox';
  select.setAttribute('aria-label', 'Add font to Cindral');
  select.addEventListener('change', () => toggleFontSelection(font, select));

  const main = el('div', 'font-row-main');
  main.append(el('strong', null, fontLabel(font)), el('span', 'font-subtitle', fontSubtitle(font)));

  const remove = el('button', 'remove-button button secondary small', 'Remove from catalog');
  remove.type = 'button';
  remove.hidden = true;
  remove.addEventListener('click', () => removeFromCatalog(font.sha256, fontLabel(font), false));

  row.append(favorite, select, el('span', 'font-glyph', 'Aa'), main, el('span', 'font-meta', fontDetails(font)),
    el('span', 'font-status status-pill'), remove);
  paintFontStatus(row, font);
  return row;
}

function paintFontStatus(row, font) {
  const state = fontState(font);
  const live = fontLive.get(font.sha256);
  const message = state === 'failed' && live && live.message ? String(live.message) : '';
  const [label, tone] = FONT_PILLS[state];
  const status = row.querySelector('.font-status');
  status.textContent = state === 'queued' && syncActive ? 'Queued' : label;
  status.className = tone ? `font-status status-pill ${tone}` : 'font-status status-pill';
  status.title = message;

  const subtitle = row.querySelector('.font-subtitle');
  subtitle.classList.toggle('font-error-text', state === 'failed');
  subtitle.textContent = message || fontSubtitle(font);

  row.classList.toggle('selected', state !== 'local');
  const select = row.querySelector('.font-select');
  select.checked = state !== 'local';
  select.disabled = state === 'catalog';
  select.title = state === 'catalog'
    ? 'Already in your online catalog. Use Remove from catalog to take it out.'
    : 'Add this font to Cindral.';
  row.querySelector('.remove-button').hidden = !(state === 'catalog' && font.inCdv);
}

function findFontRow(sha256) {
  for (const row of byId('font-list').querySelectorAll('.font-row')) {
    if (row.dataset.sha === sha256) return row;
  }
  return null;
}

function scheduleFontListRender() {
  if (fontListTimer) return;
  fontListTimer = setTimeout(() => {
    fontListTimer = null;
    if (snapshot && snapshot.connected) renderFonts();
  }, 700);
}

function renderManagedFonts() {
  const section = byId('managed-fonts-section');
  const list = byId('managed-font-list');
  const managed = (snapshot && Array.isArray(snapshot.managedFonts) && snapshot.managedFonts) || [];
  list.replaceChildren();
  if (managed.length === 0 || favoritesOnly) {
    section.hidden = true;
    return;
  }
  section.hidden = false;
  const query = lowerQuery(fontSearchQuery);
  for (const font of managed) {
    const names = Array.isArray(font.familyNames) ? font.familyNames : [];
    if (!containsQuery(query, [font.familyName, ...names, font.styleName, font.fileName])) continue;
    list.append(managedFontRow(font, names));
  }
}

function managedFontRow(font, names) {
  const label = font.familyName || font.fileName || '';
  const row = el('div', 'font-row');
  const main = el('div', 'font-row-main');
  main.append(el('strong', null, label), el('span', 'font-subtitle', fontSubtitle(font, names.length > 1 ? names.length : 1)));
  let status;
  if (font.missing) status = pill('Missing', 'pending', 'The file is gone from this computer. The next sync installs it again.');
  else if (font.inCatalog) status = pill('In catalog', 'synced');
  else status = pill('Removing', 'pending', 'No longer in your catalog. The next sync deletes it from this computer.');
  status.classList.add('font-status');
  row.append(el('span', 'font-glyph', 'Aa'), main, el('span', 'font-meta', `${kilobytes(font.sizeBytes)} KB`), status);
  if (font.inCatalog) {
    const remove = smallButton('Remove from catalog', () => removeFromCatalog(font.sha256, label, true));
    remove.classList.add('remove-button');
    row.append(remove);
  }
  return row;
}

async function toggleFontSelection(font, select) {
  const selected = select.checked;
  select.disabled = true;
  const name = font.familyName || font.fileName;
  try {
    await invoke('set_font_sync_selection', { sha256: font.sha256, selected });
    showToast(selected ? `${name} will be added in a few seconds.` : `${name} will stay local.`);
  } catch (error) {
    select.checked = !selected;
    toastError(error);
  }
  await refresh();
  // Rows are rebuilt by a paint; when the read failed, free this one again.
  if (select.isConnected) select.disabled = fontState(font) === 'catalog';
}

async function toggleFontFavorite(font) {
  try {
    await invoke('set_font_favorite', { sha256: font.sha256, favorite: !font.favorite });
  } catch (error) {
    toastError(error);
    return;
  }
  await refresh();
}

async function removeFromCatalog(sha256, label, installedHere) {
  const confirmed = await confirmDialog(
    `Remove "${label}" from your online catalog?`,
    installedHere
      ? 'It will also be deleted from this computer and from your other computers on their next sync.'
      : 'Your other computers will drop their copies on their next sync. The file on this computer stays.',
    { confirmLabel: 'Remove', danger: true },
  );
  if (!confirmed) return;
  try {
    const outcome = (await invoke('remove_font_from_catalog', { sha256 })) || {};
    if (outcome.pendingCleanup) {
      showToast(`${label} was removed from your catalog. Its storage cleanup is still pending and will finish automatically.`, false, 9000);
    } else {
      showToast(`${label} was removed from your catalog.`);
    }
  } catch (error) {
    toastError(error);
  }
  await refresh();
}

async function changeSyncAllFonts() {
  const box = byId('sync-all-fonts');
  const enabled = box.checked;
  if (enabled) {
    const confirmed = await confirmDialog(
      'Sync all fonts?',
      'Every user-installed font on this computer will be added to Cindral, including fonts you add later.\n\n' +
        "Only do this for fonts whose licenses allow copying them to your other computers. Your plan's font and storage limits still apply, and you can uncheck any font to leave it out.",
      { confirmLabel: 'Sync all fonts' },
    );
    if (!confirmed) {
      box.checked = false;
      return;
    }
  }
  try {
    await invoke('set_sync_all_fonts', { enabled });
    showToast(enabled ? 'All fonts will be added to Cindral.' : 'Only checked fonts will be added from now on.');
  } catch (error) {
    box.checked = !enabled;
    toastError(error);
  }
  await refresh();
}

function newUploadRun() {
  return { total: 0, uploaded: 0, failed: 0, current: null, startedAt: Date.now(), waitingUntil: null, finished: false };
}

function onFontEvent(event) {
  const payload = event && event.payload;
  if (!payload || typeof payload.sha256 !== 'string') return;
  fontLive.set(payload.sha256, { status: payload.status, message: payload.message ?? null });
  if (!uploadRun) uploadRun = newUploadRun();
  if (payload.status === 'uploading') {
    uploadRun.current = payload.fileName || null;
    uploadRun.waitingUntil = null;
  } else if (payload.status === 'uploaded') {
    uploadRun.uploaded += 1;
  } else if (payload.status === 'failed') {
    uploadRun.failed += 1;
  } else if (payload.status === 'waiting') {
    uploadRun.waitingUntil = Date.now() + (Number(payload.resumeInSeconds) || 30) * 1000;
  }
  const fonts = localFonts();
  const font = fonts.find((candidate) => candidate.sha256 === payload.sha256);
  const row = font && findFontRow(payload.sha256);
  if (row) paintFontStatus(row, font);
  if (fonts.length > 0) {
    renderCatalogSummary(snapshot);
    if (statusFilter === 'all') renderStatusCounts(fonts);
    else scheduleFontListRender();
  }
  renderUploadProgress();
}

function fontsSyncStarted() {
  fontLive.clear();
  uploadRun = null;
  clearInterval(uploadTicker);
  uploadTicker = setInterval(renderUploadProgress, 1000);
  renderUploadProgress();
  scheduleFontListRender();
}

function fontsSyncProgress(payload) {
  if (payload.phase !== 'uploading' || !(Number(payload.total) > 0)) return;
  if (!uploadRun) uploadRun = newUploadRun();
  uploadRun.total = Number(payload.total);
  renderUploadProgress();
}

function fontsSyncFinished() {
  clearInterval(uploadTicker);
  uploadTicker = null;
  const run = uploadRun;
  if (!run) return;
  run.finished = true;
  run.waitingUntil = null;
  renderUploadProgress();
  setTimeout(() => {
    // A sync started meanwhile owns the panel now.
    if (uploadRun !== run) return;
    uploadRun = null;
    renderUploadProgress();
  }, 15000);
}

function formatDuration(seconds) {
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} sec`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} hr ${minutes % 60} min`;
}

function renderUploadProgress() {
  const run = uploadRun;
  const panel = byId('upload-progress');
  if (!run || !(run.total > 0)) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  const finished = run.uploaded + run.failed;
  byId('upload-progress-fill').style.width = `${Math.min(100, (finished / run.total) * 100)}%`;
  byId('upload-progress-count').textContent = `${finished} of ${run.total}`;

  const now = Date.now();
  const parts = [];
  let label;
  if (run.waitingUntil && now < run.waitingUntil) {
    label = 'Uploading fonts';
    parts.push(`Taking a short break between batches · continuing in ${Math.ceil((run.waitingUntil - now) / 1000)} sec`);
  } else {
    label = run.finished ? 'Upload finished' : 'Uploading fonts';
    if (!run.finished && run.current) parts.push(`Now: ${run.current}`);
    const elapsed = (now - run.startedAt) / 1000;
    if (!run.finished && finished >= 3 && elapsed > 5) {
      parts.push(`about ${formatDuration((elapsed / finished) * (run.total - finished))} left`);
    }
  }
  parts.push(`${run.uploaded} uploaded`);
  if (run.failed > 0) parts.push(`${run.failed} failed (filter by Failed to see why)`);
  byId('upload-progress-label').textContent = label;
  byId('upload-progress-detail').textContent = parts.join(' · ');
}

// ---------------------------------------------------------------------------------------------
// Graphics

let graphics = [];
let graphicSearchQuery = '';
let graphicFilter = 'all';
let graphicsLoading = false;
// Path and size to a promise of a data URL, or of null when no thumbnail can be drawn. Kept in
// the order they were last shown; only the newest ones stay (a preview can be megabytes).
const graphicPreviews = new Map();
const MAX_GRAPHIC_PREVIEWS = 200;
let previewObserver = null;

const GRAPHIC_FILTERS = {
  synced: ['synced'],
  pending: ['changed', 'waiting'],
  attention: ['held', 'too_large'],
  not_here: ['not_here'],
};

const GRAPHIC_STATUS = {
  synced: ['Synced', 'synced'],
  changed: ['Edited here', 'pending'],
  waiting: ['Waiting to upload', 'pending'],
  held: ['Not uploaded', 'failed'],
  too_large: ['Too large', 'failed'],
  not_here: ['Not on this computer', ''],
};

function graphicsEmpty(message) {
  return el('div', 'empty-state', message);
}

function stopPreviewObserver() {
  if (previewObserver) previewObserver.disconnect();
  previewObserver = null;
}

async function loadGraphics() {
  if (graphicsLoading) return;
  graphicsLoading = true;
  try {
    const list = await invoke('list_graphics');
    graphics = Array.isArray(list) ? list : [];
    renderGraphicsPage();
  } catch (error) {
    stopPreviewObserver();
    byId('graphic-grid').replaceChildren(graphicsEmpty(`Could not read the graphics folder: ${errorText(error)}`));
  }
  graphicsLoading = false;
}

function graphicMatches(entry) {
  return graphicFilter === 'all' || (GRAPHIC_FILTERS[graphicFilter] || []).includes(entry.status);
}

function renderGraphicsPage() {
  const on = !(snapshot && snapshot.syncGraphics === false);
  setHidden(byId('graphics-page-open'), !on);
  const present = graphics.filter((entry) => entry.status !== 'not_here').length;
  const folder = (snapshot && snapshot.graphicsFolder) || 'your graphics folder';
  byId('graphics-page-summary').textContent = on
    ? `${present} ${plural(present, 'SVG', 'SVGs')} in ${folder}`
    : 'Graphics sync is off for this computer. Turn it on in Settings.';
  paintFilterChips('graphic-filter', graphicFilter, (filter) =>
    filter === 'all' ? graphics.length : graphics.filter((entry) => (GRAPHIC_FILTERS[filter] || []).includes(entry.status)).length,
  );
  stopPreviewObserver();

  const grid = byId('graphic-grid');
  const query = lowerQuery(graphicSearchQuery);
  const visible = graphics.filter((entry) => graphicMatches(entry) && containsQuery(query, [entry.name, entry.folder, entry.path]));
  if (visible.length === 0) {
    grid.replaceChildren(graphicsEmpty(graphics.length
      ? 'No graphics match these filters.'
      : 'No SVGs in the graphics folder yet. Add one here or to your Graphics Library on the website.'));
    return;
  }
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer.unobserve(entry.target);
      loadGraphicPreview(entry.target);
    }
  }, { rootMargin: '200px' });
  previewObserver = observer;

  const nodes = [];
  let previousFolder;
  visible.forEach((entry, index) => {
    const entryFolder = entry.folder || null;
    if (index === 0 || entryFolder !== previousFolder) nodes.push(el('div', 'graphic-folder', entryFolder || 'Top level'));
    previousFolder = entryFolder;
    nodes.push(graphicTile(entry, observer));
  });
  grid.replaceChildren(...nodes);
}

function formatSize(bytes) {
  const value = Number(bytes) || 0;
  if (value >= 1048576) return `${(value / 1048576).toFixed(1)} MB`;
  return `${kilobytes(value)} KB`;
}

function graphicNote(text, isError) {
  return el('div', isError ? 'graphic-note error' : 'graphic-note', text);
}

function graphicTile(entry, observer) {
  const absent = entry.status === 'not_here';
  const tile = el('div', absent ? 'graphic-tile absent' : 'graphic-tile');
  tile.dataset.path = entry.path;
  tile.dataset.size = entry.sizeBytes === null || entry.sizeBytes === undefined ? '' : String(entry.sizeBytes);

  const thumb = el('div', 'graphic-thumb');
  const body = el('div', 'graphic-body');
  const name = el('strong', null, entry.name);
  name.title = entry.path;
  const [label, tone] = Object.hasOwn(GRAPHIC_STATUS, entry.status) ? GRAPHIC_STATUS[entry.status] : [String(entry.status), ''];
  const meta = el('div', 'graphic-meta');
  meta.append(el('span', null, tile.dataset.size === '' ? 'In your Graphics Library' : formatSize(entry.sizeBytes)), pill(label, tone));
  body.append(name, meta);
  tile.append(thumb, body);

  if (absent) {
    thumb.textContent = 'SVG';
    body.append(graphicNote('Deleted from this computer. Download skipped on the Overview page brings it back.', false));
    return tile;
  }
  if (entry.reason) body.append(graphicNote(entry.reason, true));
  const actions = el('div', 'graphic-actions');
  const reveal = snapshot && snapshot.platform === 'macos' ? 'Show in Finder' : 'Show in folder';
  actions.append(
    smallButton('Open', () => graphicAction('open_graphic', entry.path)),
    smallButton(reveal, () => graphicAction('reveal_graphic', entry.path)),
  );
  tile.append(actions);
  observer.observe(thumb);
  return tile;
}

function previewFor(path, key) {
  let preview = graphicPreviews.get(key);
  if (preview === undefined) {
    preview = invoke('graphic_preview', { path }).then(
      (text) => (typeof text === 'string' ? `data:image/svg+xml;charset=utf-8,${encodeURIComponent(text)}` : null),
      () => null,
    );
  }
  graphicPreviews.delete(key);
  graphicPreviews.set(key, preview);
  while (graphicPreviews.size > MAX_GRAPHIC_PREVIEWS) graphicPreviews.delete(graphicPreviews.keys().next().value);
  return preview;
}

// The SVG is only ever drawn as an image from a data URL, which runs no script inside it.
async function loadGraphicPreview(thumb) {
  const tile = thumb.closest('.graphic-tile');
  if (!tile) return;
  const url = await previewFor(tile.dataset.path, `${tile.dataset.path}|${tile.dataset.size}`);
  if (!url) {
    thumb.textContent = 'SVG';
    return;
  }
  const image = new Image();
  image.alt = '';
  image.addEventListener('error', () => {
    thumb.textContent = 'SVG';
  });
  image.src = url;
  thumb.replaceChildren(image);
}

async function graphicAction(command, path) {
  if (!(await openWith(command, { path }))) loadGraphics();
}

// ---------------------------------------------------------------------------------------------
// Saved projects

// Project reads may overlap; only the newest one paints.
let projectReadsStarted = 0;

async function loadProjects() {
  const list = byId('project-list');
  const read = ++projectReadsStarted;
  if (snapshot && snapshot.syncProjects === false) {
    list.replaceChildren(graphicsEmpty('Saved project downloads are off for this computer. Turn them on in Settings.'));
    return;
  }
  let projects;
  try {
    projects = await invoke('list_projects');
  } catch (error) {
    if (read === projectReadsStarted) list.replaceChildren(graphicsEmpty(`Could not read your saved projects: ${errorText(error)}`));
    return;
  }
  if (read !== projectReadsStarted) return;
  if (!Array.isArray(projects) || projects.length === 0) {
    list.replaceChildren(graphicsEmpty('No saved projects on this computer yet. Save a project on Cindral and it downloads here on the next sync.'));
    return;
  }
  list.replaceChildren(...projects.map(projectRow));
}

function projectRow(project) {
  const row = el('div', 'font-row project-row');
  const glyph = el('span', 'project-glyph');
  glyph.append(icon(ICON_FOLDER));
  const count = Number(project.fileCount) || 0;
  let subtitle = `${count} ${plural(count, 'file', 'files')}`;
  if (project.folder !== project.title) subtitle += ` · folder "${project.folder}"`;
  const main = el('div', 'font-row-main');
  main.append(el('strong', null, project.title), el('span', null, subtitle));
  const missing = Number(project.missing) || 0;
  const status = missing > 0
    ? pill(`${missing} to download`, 'pending', 'These files download on the next sync. Recent sync problems on the Overview page say why.')
    : pill('Downloaded', 'synced');
  row.append(
    glyph,
    main,
    status,
    smallButton('View on site', () => openWith('open_url', { url: project.url })),
    smallButton('Open folder', async () => {
      if (!(await openWith('open_projects_folder', { id: project.id }))) loadProjects();
    }),
  );
  return row;
}

// ---------------------------------------------------------------------------------------------
// Start

function on(id, event, handler) {
  byId(id).addEventListener(event, handler);
}

// Repaints the fonts view's lists after a change of the user's view choices.
function repaintFontLists() {
  if (!(snapshot && snapshot.connected)) return;
  renderFonts();
  renderManagedFonts();
}

function bindControls() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => setView(item.dataset.view));
  }
  on('sync-button', 'click', syncNow);

  on('start-pairing', 'click', (event) => startPairing(event.currentTarget));
  on('open-pairing', 'click', (event) => startPairing(event.currentTarget));
  on('copy-pairing-address', 'click', copyPairingAddress);

  on('resume-sync', 'click', resumeSync);
  on('install-update', 'click', installUpdate);
  on('restore-graphics', 'click', restoreSkippedGraphics);
  on('open-removed-graphics', 'click', () => openWith('open_removed_graphics', {}));
  on('open-graphics', 'click', () => openWith('open_graphics_folder', {}));
  on('open-projects', 'click', openProjectsFolder);

  on('font-search', 'input', (event) => {
    fontSearchQuery = event.currentTarget.value;
    repaintFontLists();
  });
  on('favorites-filter', 'click', (event) => {
    favoritesOnly = !favoritesOnly;
    event.currentTarget.classList.toggle('active', favoritesOnly);
    event.currentTarget.setAttribute('aria-pressed', favoritesOnly ? 'true' : 'false');
    repaintFontLists();
  });
  on('sync-all-fonts', 'change', changeSyncAllFonts);
  on('scan-button', 'click', refresh);
  for (const chip of byId('status-filter').querySelectorAll('.filter-chip')) {
    chip.addEventListener('click', () => {
      statusFilter = chip.dataset.filter;
      if (snapshot && snapshot.connected) renderFonts();
    });
  }

  on('graphic-search', 'input', (event) => {
    graphicSearchQuery = event.currentTarget.value;
    renderGraphicsPage();
  });
  for (const chip of byId('graphic-filter').querySelectorAll('.filter-chip')) {
    chip.addEventListener('click', () => {
      graphicFilter = chip.dataset.filter;
      renderGraphicsPage();
    });
  }
  on('graphics-rescan', 'click', loadGraphics);
  on('graphics-page-open', 'click', () => openWith('open_graphics_folder', {}));

  on('projects-page-removed', 'click', () => openWith('open_removed_projects', {}));
  on('projects-page-open', 'click', openProjectsFolder);

  on('manage-fonts', 'click', () => setView('fonts'));
  on('sync-graphics', 'change', (event) => changeSwitch('set_graphics_sync', { enabled: event.currentTarget.checked }));
  on('sync-projects', 'change', (event) => changeProjectsSync(event.currentTarget.checked));
  on('rename-form', 'submit', renameDevice);
  on('auto-sync', 'change', (event) => changeAutoSync(event.currentTarget.checked));
  on('launch-at-login', 'change', (event) => changeSwitch('set_launch_at_login', { enabled: event.currentTarget.checked }));
  on('check-updates', 'click', checkForUpdates);
  on('copy-diagnostics', 'click', copyDiagnostics);
  on('open-logs', 'click', () => openWith('open_logs_folder', {}, 'Could not open the logs folder: '));
  on('disconnect-button', 'click', disconnectComputer);
}

function start() {
  bindControls();
  listen('sync-started', onSyncStarted);
  listen('sync-progress', onSyncProgress);
  listen('sync-font', onFontEvent);
  listen('sync-finished', onSyncFinished);
  listen('state-changed', scheduleRefresh);
  listen('pairing-returned', onPairingReturned);
  listen('update-state-changed', (event) => {
    updateStatus = event ? event.payload : null;
    renderUpdate();
  });
  listen('update-progress', (event) => {
    updateDownload = event ? event.payload : null;
    renderUpdate();
  });
  refresh();
  refreshUpdate();
}

start();
