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

  if (!connected) {
    renderPairing(next);
    return;
  }

  stopPairingPoll();
  renderHero(next);
  paintSyncControls();
  renderStats(next);
  renderSettings(next);
  renderFonts(next);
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

function setView(name) {
  if (!VIEW_TITLES[name]) return;
  currentView = name;
  for (const view of Object.keys(VIEW_TITLES)) {
    setHidden(byId(`view-${view}`), view !== name);
  }
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.view === name);
  }
  const [eyebrow, title] = VIEW_TITLES[name];
  byId('view-eyebrow').textContent = eyebrow;
  byId('view-title').textContent = title;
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
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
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
// Connection card (pairing)

let pollTimer = null;
let pairingPollInFlight = false;

function stopPairingPoll() {
  clearTimeout(pollTimer);
  pollTimer = null;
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
  } else {
    stopPairingPoll();
    setHidden(byId('pairing-idle'), false);
    setHidden(byId('pairing-active'), true);
    byId('start-pairing').disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Overview and settings

function renderHero(next) {
  byId('device-name').textContent = next.deviceName || '';
  byId('platform-name').textContent = platformName(next.platform);
  byId('app-version').textContent = next.appVersion || '';
  byId('last-sync').textContent = formatDate(next.lastSyncAt);
}

function platformName(platform) {
  if (platform === 'macos') return 'macOS';
  if (platform === 'linux') return 'Linux';
  return 'Windows';
}

function renderSyncState(next, syncing) {
  let label = 'Ready to sync';
  if (syncing) label = 'Syncing fonts…';
  else if (next.syncPaused) label = 'Sync paused';
  else if (next.syncFailures > 0) label = 'Will retry';
  byId('sync-state-label').textContent = label;
  setHidden(byId('paused-notice'), !next.syncPaused);
}

function renderStats() {}
function renderSettings() {}
function renderFontErrors() {}
function renderGraphics() {}
function renderProjectsCard() {}
function renderPendingWrites() {}
function renderAutoSyncDescription() {}

// ---------------------------------------------------------------------------------------------
// Fonts

function renderFonts() {}
function fontsSyncStarted() {}
function fontsSyncProgress() {}
function fontsSyncFinished() {}

// ---------------------------------------------------------------------------------------------
// Graphics and saved projects

function loadGraphics() {}
function loadProjects() {}

// ---------------------------------------------------------------------------------------------
// Start

function start() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => setView(item.dataset.view));
  }
  byId('sync-button').addEventListener('click', syncNow);

  listen('sync-started', onSyncStarted);
  listen('sync-progress', onSyncProgress);
  listen('sync-font', () => {});
  listen('sync-finished', onSyncFinished);
  listen('state-changed', scheduleRefresh);
  listen('pairing-returned', () => {});
  listen('update-state-changed', () => {});
  listen('update-progress', () => {});

  refresh();
}

start();
