// Tries every way out of the window the page has, and reports through e2e_report what happened.
// The window must refuse all of them and leave this page in place.
(async () => {
  const bridge = window.cindral;
  const report = (name, value) => bridge.invoke("e2e_report", { name, value });
  const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const outcome = (promise) =>
    promise.then((value) => ({ resolved: String(value) }), (error) => ({ rejected: String(error) }));
  const start = location.href;

  // The test right-clicks the page later; reported a task after the event, so the window has
  // already acted on it by the time the report arrives.
  document.addEventListener("contextmenu", () => setTimeout(() => report("contextmenu", true), 0));

  // Navigation elsewhere: other schemes, other hosts, script URLs, links, forms, meta refresh.
  const away = [
    "https://cindral.example/",
    "http://127.0.0.1:9/",
    "file:///etc/hostname",
    "cindral://pairing-complete?pairingId=x",
    "cindral-app://other/index.html",
    "about:blank",
    "data:text/html,<p>away</p>",
    "javascript:window.cindral.invoke('e2e_report',{name:'javascript-url-ran',value:true})",
  ];
  for (const url of away) {
    location.href = url;
    await settle(50);
  }
  const link = document.createElement("a");
  link.href = "https://cindral.example/link";
  document.body.append(link);
  link.click();
  await settle(50);
  const form = document.createElement("form");
  form.action = "https://cindral.example/form";
  form.method = "post";
  document.body.append(form);
  form.submit();
  await settle(50);
  const refresh = document.createElement("meta");
  refresh.httpEquiv = "refresh";
  refresh.content = "0;url=https://cindral.example/refresh";
  document.head.append(refresh);
  await settle(1500);  // the refresh would fire at once; give it time to try
  await report("navigation", { stayed: location.href === start });

  // New windows.
  let opened;
  try { opened = window.open("https://cindral.example/popup"); } catch (e) { opened = null; }
  const blank = document.createElement("a");
  blank.href = "https://cindral.example/blank";
  blank.target = "_blank";
  document.body.append(blank);
  blank.click();
  await settle(200);
  await report("windows", { opened: opened === null ? null : "window" });

  // Frames: another origin is refused by the policy; a blank frame of our own gets the message
  // channel, but a call through it has no key and gets no answer.
  const remote = document.createElement("iframe");
  remote.src = "https://cindral.example/frame";
  document.body.append(remote);
  const own = document.createElement("iframe");
  document.body.append(own);
  await settle(100);
  const channel = own.contentWindow.webkit && own.contentWindow.webkit.messageHandlers.cindral;
  const call = (name) => JSON.stringify({ command: "e2e_report", args: { name, value: true } });
  const subframe = channel
    ? await outcome(channel.postMessage(call("subframe-call")))
    : { rejected: "no channel" };
  const keyed = channel
    ? await outcome(channel.postMessage(JSON.stringify({ key: "0".repeat(64), command: "e2e_report",
                                                          args: { name: "subframe-guessed-key", value: true } })))
    : { rejected: "no channel" };
  // The main frame's own channel, used without the bridge, is refused the same way.
  const direct = await outcome(window.webkit.messageHandlers.cindral.postMessage(call("direct-call")));
  await report("frames", { subframe, keyed, direct, hasBridge: typeof own.contentWindow.cindral });

  // The network.
  const network = {};
  network.fetch = await outcome(fetch("https://cindral.example/api").then(() => "fetched"));
  network.xhr = await new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.onload = () => resolve("loaded");
    x.onerror = () => resolve("refused");
    try { x.open("GET", "https://cindral.example/xhr"); x.send(); } catch (e) { resolve("refused"); }
  });
  network.socket = await new Promise((resolve) => {
    try {
      const ws = new WebSocket("wss://cindral.example/socket");
      ws.onopen = () => resolve("open");
      ws.onerror = () => resolve("refused");
    } catch (e) { resolve("refused"); }
  });
  network.beacon = navigator.sendBeacon ? (() => { try { return navigator.sendBeacon("https://cindral.example/b", "x"); } catch (e) { return false; } })() : false;
  await report("network", network);

  // Downloads: our own file, a data URL and a blob, each under a name the test looks for.
  const download = (href, name) => {
    const a = document.createElement("a");
    a.href = href;
    a.download = name;
    document.body.append(a);
    a.click();
  };
  download("violations.js", "probe-download-own.js");
  download("data:text/plain,probe", "probe-download-data.txt");
  download(URL.createObjectURL(new Blob(["probe"], { type: "text/plain" })), "probe-download-blob.txt");
  await settle(1000);

  await new Promise((resolve) => setTimeout(resolve, 0));  // violation events are queued as tasks
  await report("violations", Array.from(new Set(window.violations.map((v) => v.directive))).sort());
  document.getElementById("status").textContent = "done";
  await report("done", { href: location.href });
})();
