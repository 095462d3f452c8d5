/*
 * Supplies the startup page's translations as one JSON text: a default locale and, for each of
 * sixteen locales, the same two messages. The text is a literal in static storage, so the returned
 * view stays valid for the whole run and nothing is parsed or allocated here.
 */
#include "config/config.hpp"

namespace quorvin::config {

// Kept as the exact text the startup page receives: two spaces a level, a final line feed.
std::string_view startup_catalog() {
  // The brace follows the opening parenthesis directly and the closing one stands on a line of its
  // own, which gives no leading line feed and exactly one at the end. In a raw string indentation
  // is content, so reformatting these lines changes what the page receives.
  return R"json({
  "defaultLocale": "cs",
  "messages": {
    "cs": {
      "unavailable": "Quorvin se nepodařilo načíst",
      "retry": "Zkusit znovu"
    },
    "en": {
      "unavailable": "Could not load Quorvin",
      "retry": "Try again"
    },
    "de": {
      "unavailable": "Quorvin konnte nicht geladen werden",
      "retry": "Erneut versuchen"
    },
    "fr": {
      "unavailable": "Impossible de charger Quorvin",
      "retry": "Réessayer"
    },
    "es": {
      "unavailable": "No se pudo cargar Quorvin",
      "retry": "Volver a intentar"
    },
    "it": {
      "unavailable": "Impossibile caricare Quorvin",
      "retry": "Riprova"
    },
    "pt": {
      "unavailable": "Não foi possível carregar o Quorvin",
      "retry": "Tentar novamente"
    },
    "pl": {
      "unavailable": "Nie udało się wczytać Quorvin",
      "retry": "Spróbuj ponownie"
    },
    "hu": {
      "unavailable": "Nem sikerült betölteni a Quorvint",
      "retry": "Próbáld újra"
    },
    "zh": {
      "unavailable": "无法加载 Quorvin",
      "retry": "重试"
    },
    "ja": {
      "unavailable": "Quorvin を読み込めませんでした",
      "retry": "再試行"
    },
    "ko": {
      "unavailable": "Quorvin을 불러올 수 없습니다",
      "retry": "다시 시도"
    },
    "sk": {
      "unavailable": "Quorvin sa nepodarilo načítať",
      "retry": "Skúsiť znova"
    },
    "tr": {
      "unavailable": "Quorvin yüklenemedi",
      "retry": "Tekrar dene"
    },
    "id": {
      "unavailable": "Quorvin tidak dapat dimuat",
      "retry": "Coba lagi"
    },
    "nl": {
      "unavailable": "Quorvin kon niet worden geladen",
      "retry": "Opnieuw proberen"
    }
  }
}
)json";
}

}  // namespace quorvin::config
