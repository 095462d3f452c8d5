"use strict";

// Waits for the service to be ready, then replaces this page with the dashboard. The texts, the
// dashboard URL and the engine gate come from the global that the shell injects before this runs.
(() => {
  const { dashboard, catalog, minimumAndroidWebView } = window.__QUORVIN_STARTUP__;
  const main = document.querySelector("main");
  const status = document.querySelector("h1");
  const button = document.querySelector("button");

  const preferred = navigator.languages?.length ? navigator.languages : [navigator.language];
  const locale =
    preferred
      .map((tag) => String(tag ?? "").toLowerCase().split("-")[0])
      .find((code) => Object.hasOwn(catalog.messages, code)) ?? catalog.defaultLocale;
  const texts = catalog.messages[locale];
  document.documentElement.lang = locale;
  status.textContent = texts.unavailable;
  button.textContent = texts.retry;

  const minimum = minimumAndroidWebView ?? 0;
  const chrome = /\bChrome\/(\d+)/.exec(navigator.userAgent);
  const gateOpen = minimum === 0 || (chrome !== null && Number(chrome[1]) >= minimum);
  let probing = false;

  const showUnavailable = () => {
    status.hidden = false;
    button.hidden = false;
    button.disabled = false;
    main.setAttribute("aria-busy", "false");
    probing = false;
  };

  const probe = async () => {
    if (probing || !gateOpen) return;
    probing = true;
    button.disabled = true;
    main.setAttribute("aria-busy", "true");
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), 8000);
    try {
      const response = await fetch(new URL("/api/health/ready", dashboard), {
        method: "HEAD",
        credentials: "omit",
        mode: "cors",
        redirect: "error",
        cache: "no-store",
        referrerPolicy: "no-referrer",
        signal: controller.signal,
      });
      if (response.ok) {
        // Probing stays marked: clicks and "online" events do nothing while the dashboard loads.
        location.replace(dashboard);
        return;
      }
    } catch {
      // A network error, a redirect, a refusal by the policy and an abort all mean unavailable.
    } finally {
      clearTimeout(timer);
    }
    showUnavailable();
  };

  button.addEventListener("click", probe);
  window.addEventListener("online", probe);
  // Sent here for a retry while shown (the dashboard failed to load again): as when opened so.
  window.addEventListener("hashchange", () => {
    if (gateOpen && location.hash === "#retry") showUnavailable();
  });

  // Opened for a retry (the dashboard's page kept stopping or failing to load): the user decides
  // when to try again.
  if (gateOpen && location.hash === "#retry") {
    showUnavailable();
  } else if (gateOpen) {
    probe();
  } else {
    status.hidden = false;
    main.setAttribute("aria-busy", "false");
  }
})();
