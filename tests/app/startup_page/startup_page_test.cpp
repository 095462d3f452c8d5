// The startup page in the real web view against the local service: the readiness probe, the
// unavailable state, retrying, and the language of its texts.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "config/config.hpp"
#include "support/app_harness.hpp"
#include "support/local_service.hpp"

namespace quorvin::testing {
namespace {

using nlohmann::json;

const char* kPageState = R"((() => {
  const h1 = document.querySelector('h1'), button = document.querySelector('button');
  return { lang: document.documentElement.lang, status: h1.textContent, statusHidden: h1.hidden,
           retry: button.textContent, retryHidden: button.hidden, retryDisabled: button.disabled,
           busy: document.querySelector('main').getAttribute('aria-busy') };
})())";

json page_state(shell::Window& window) {
  return evaluate(window, kPageState);
}

bool wait_until_unavailable(shell::Window& window, std::chrono::milliseconds timeout = 15s) {
  return wait_until([&] { return page_state(window)["busy"] == "false"; }, timeout);
}

int readiness_probes(LocalService& service) {
  return service.stats().value("HEAD", 0);
}

const std::string kDashboard(config::kDashboardUrl);

TEST(StartupPage, AReadyServiceLeadsToTheDashboardWithoutAWayBack) {
  LocalService service;
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, kDashboard));
    EXPECT_EQ(evaluate(*main, "history.length"), 1);
    main->eval("history.back()");
    settle(500ms);
    EXPECT_EQ(main->url(), kDashboard);
    // At least the first probe; the network monitor may also report "online" at start.
    EXPECT_GE(readiness_probes(service), 1);
  });
}

TEST(StartupPage, UnavailableServiceShowsTheMessageAndAnEnabledRetry) {
  struct Answer {
    const char* name;
    int status;
    double delay;
    bool redirect;
  };
  for (const Answer& answer : {Answer{"503", 503, 0, false}, Answer{"redirect", 200, 0, true},
                               Answer{"404", 404, 0, false}}) {
    SCOPED_TRACE(answer.name);
    LocalService service;
    service.set_ready(answer.status, answer.delay, answer.redirect);
    run_application([&](shell::AppHandle app) {
      auto main = app.window("main");
      ASSERT_TRUE(wait_for_url(*main, startup_url()));
      ASSERT_TRUE(wait_until_unavailable(*main));
      EXPECT_EQ(page_state(*main), (json{{"lang", "cs"},
                                         {"status", "Quorvin se nepodařilo načíst"},
                                         {"statusHidden", false},
                                         {"retry", "Zkusit znovu"},
                                         {"retryHidden", false},
                                         {"retryDisabled", false},
                                         {"busy", "false"}}));
    });
  }
}

TEST(StartupPage, AServiceSlowerThanEightSecondsIsUnavailable) {
  LocalService service({"--delay", "9"});
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, startup_url()));
    settle(6s);
    EXPECT_EQ(page_state(*main)["busy"], "true");  // still waiting for the answer
    ASSERT_TRUE(wait_until_unavailable(*main, 5s));
    EXPECT_EQ(main->url(), startup_url());
  });
}

TEST(StartupPage, RetryProbesAgainAndOneProbeRunsAtATime) {
  LocalService service({"--status", "503"});
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    ASSERT_TRUE(wait_for_url(*main, startup_url()));
    ASSERT_TRUE(wait_until_unavailable(*main));
    ASSERT_EQ(readiness_probes(service), 1);

    // A slow answer keeps the probe under way while the user clicks twice and the system
    // reports being back online.
    service.set_ready(503, 1.5);
    main->eval(R"(
      const button = document.querySelector('button');
      button.click();
      button.dispatchEvent(new MouseEvent('click'));
      window.dispatchEvent(new Event('online'));)");
    settle(300ms);
    EXPECT_EQ(page_state(*main)["retryDisabled"], true);
    ASSERT_TRUE(wait_until_unavailable(*main));
    EXPECT_EQ(readiness_probes(service), 2);

    // "online" retries as well, and a ready service then opens the dashboard.
    service.set_ready(200);
    main->eval("window.dispatchEvent(new Event('online'))");
    EXPECT_TRUE(wait_for_url(*main, kDashboard));
    EXPECT_EQ(readiness_probes(service), 3);
  });
}

// The probe succeeds, then the dashboard itself does not load. The startup page comes back afresh
// and probes again; when the dashboard fails once more it waits with its message and retry button
// (no loop against a service that answers only the probe), and a retry opens the dashboard once
// it answers.
TEST(StartupPage, ADashboardThatFailsAfterASuccessfulProbeBringsTheStartupPageBack) {
  const std::string waiting = startup_url() + "#retry";
  const json unavailable = {{"lang", "cs"},          {"status", "Quorvin se nepodařilo načíst"},
                            {"statusHidden", false}, {"retry", "Zkusit znovu"},
                            {"retryHidden", false},  {"retryDisabled", false},
                            {"busy", "false"}};
  // The connection closed without an answer, a 500 without a body, bytes that are no HTTP.
  for (const char* fault : {"drop", "fail", "garbage"}) {
    SCOPED_TRACE(fault);
    LocalService service;
    service.request("POST", std::string("/__control/fault?path=/dashboard&mode=") + fault);
    run_application([&](shell::AppHandle app) {
      auto main = app.window("main");
      ASSERT_TRUE(wait_until([&] { return main->url() == waiting; }));
      ASSERT_TRUE(wait_until_unavailable(*main));
      EXPECT_EQ(page_state(*main), unavailable);
      EXPECT_GE(readiness_probes(service), 2);

      // A retry while the dashboard still fails ends the same way.
      const int probes = readiness_probes(service);
      main->eval("document.querySelector('button').click()");
      ASSERT_TRUE(wait_until([&] { return readiness_probes(service) > probes; }));
      ASSERT_TRUE(wait_until_unavailable(*main));
      EXPECT_EQ(page_state(*main), unavailable);
      EXPECT_EQ(main->url(), waiting);

      service.request("POST", "/__control/fault?path=/dashboard&mode=none");
      main->eval("document.querySelector('button').click()");
      EXPECT_TRUE(wait_for_url(*main, kDashboard));
    });
  }
}

TEST(StartupPage, TextsFollowThePreferredLanguages) {
  struct Case {
    std::vector<const char*> languages;
    const char* lang;
    const char* status;
  };
  const Case cases[] = {
      {{"de-AT", "en"}, "de", "Quorvin konnte nicht geladen werden"},
      {{"pt-BR"}, "pt", "Não foi possível carregar o Quorvin"},
      {{"sv-SE", "ar"}, "cs", "Quorvin se nepodařilo načíst"},
      {{"EN-gb"}, "en", "Could not load Quorvin"},
  };
  LocalService service({"--status", "503"});
  run_application([&](shell::AppHandle app) {
    auto main = app.window("main");
    WebKitWebContext* context = webkit_web_view_get_context(main->web_view());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.lang);
      std::vector<const char*> languages = c.languages;
      languages.push_back(nullptr);
      webkit_web_context_set_preferred_languages(context, languages.data());
      main->eval("window.previousDocument = true");
      webkit_web_view_reload(main->web_view());
      ASSERT_TRUE(wait_until([&] {
        return evaluate(*main,
                        "window.previousDocument === undefined && "
                        "document.querySelector('main').getAttribute('aria-busy')") ==
               json("false");
      }));
      const json state = page_state(*main);
      EXPECT_EQ(state["lang"], c.lang);
      EXPECT_EQ(state["status"], c.status);
    }
  });
}

TEST(StartupPage, ThePolicyIsEnforcedNotJustSent) {
  LocalService service;
  run_application(
      [&](shell::AppHandle app) {
        auto main = app.window("main");
        ASSERT_TRUE(wait_for_url(*main, startup_url()));
        ASSERT_TRUE(wait_until_unavailable(*main));
        EXPECT_EQ(readiness_probes(service), 0);  // refused before it left the page
      },
      [](shell::Context& context) {
        context.config.content_security_policy =
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
            "connect-src https://elsewhere.example; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'";
      });
}

}  // namespace
}  // namespace quorvin::testing
