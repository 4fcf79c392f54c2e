/*
 * These tests hold three sets of user texts together: the tables the program serves, the texts
 * written into the page's markup and scripts, and the page's fallback tables. The helpers read the
 * page's source files with regular expressions and a small scanner, and they collect what they
 * cannot read as faults, so that a change of notation fails a test instead of passing with less
 * checked. The tests then compare keys, order and wording across the sets, with named exceptions
 * for texts that differ on purpose. The last ones check the back end's own lookup and its
 * fallbacks.
 */
#include "app/language_tables.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/app.h"

using namespace kestrimor;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The page's texts are read where they live, so a change there is checked at the next run.
#ifndef KESTRIMOR_PAGE_MARKUP
#error "KESTRIMOR_PAGE_MARKUP (frontend/index.html) must be defined by the build"
#endif
#ifndef KESTRIMOR_PAGE_SCRIPTS
#error "KESTRIMOR_PAGE_SCRIPTS (frontend/src) must be defined by the build"
#endif
#ifndef KESTRIMOR_FALLBACK_TEXTS
#error "KESTRIMOR_FALLBACK_TEXTS (frontend/src/fallback-texts.ts) must be defined by the build"
#endif

namespace {

// In the order of the text columns in a fallback row, where column 0 is the key: column 1 is
// kLanguages[0]. The served object lists its languages in another order, so do not use this one
// for that.
const char* const kLanguages[] = {"zh", "en", "zh-tw"};

// The card texts the traditional table leaves empty.
const std::set<std::string> kEmptyInTraditional = {"package_files",
                                                   "logo_files",
                                                   "driver_files",
                                                   "config_files",
                                                   "package_files_placeholder",
                                                   "logo_files_placeholder",
                                                   "driver_files_placeholder",
                                                   "config_files_placeholder",
                                                   "files_selected",
                                                   "click_to_select_package",
                                                   "click_to_select_logo",
                                                   "click_to_select_driver",
                                                   "click_to_select_config"};

// Fallback texts worded apart from the served ones on purpose (directories rather than files,
// "version" rather than "name", a shorter password error).
const std::set<std::string> kFallbackWordedApart = {
    "package_description", "logo_description",   "driver_description",   "config_description",
    "image_version",       "package_desc_title", "package_desc_content", "logo_desc_title",
    "logo_desc_content",   "driver_desc_title",  "driver_desc_content",  "config_desc_title",
    "config_desc_content", "password_error"};

// A file that cannot be opened gives an empty string. Callers notice because the <body> or ROWS
// they look for is then absent.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ordered JSON type keeps insertion order, so comparing this list checks the order of the keys
// as well as their presence.
std::vector<std::string> KeysOf(const ojson& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table.items()) keys.push_back(key);
  return keys;
}

// A text the page shows until the tables arrive, with the key that replaces it.
struct PageText {
  // where only tells a failure message which source the text came from.
  std::string key, text, where;
};

// Elements of the page's body marked with data-i18n (their text up to the closing tag) or
// data-i18n-placeholder (their placeholder). Marked elements must hold text only: the text
// application replaces their whole content.
std::vector<PageText> MarkupTexts(std::vector<std::string>& faults) {
  const std::string html = ReadText(KESTRIMOR_PAGE_MARKUP);
  // Scanning starts here, so marks in the page's head are not looked at.
  const std::size_t body = html.find("<body");
  std::vector<PageText> found;
  if (body == std::string::npos) {
    faults.push_back("no <body> in " KESTRIMOR_PAGE_MARKUP);
    return found;
  }
  // Matches opening tags only, since a letter must follow the "<". The attributes end at the first
  // ">", so an attribute value containing one would be cut short.
  const std::regex tag(R"re(<([a-z][a-z0-9]*)\b([^>]*)>)re");
  // The "=" right after the name keeps data-i18n-placeholder from matching here.
  const std::regex marked(R"re(\sdata-i18n="([^"]*)")re");
  const std::regex placeholderKey(R"re(\sdata-i18n-placeholder="([^"]*)")re");
  // The leading white space is needed: without it the end of data-i18n-placeholder would match as
  // a placeholder.
  const std::regex placeholder(R"re(\splaceholder="([^"]*)")re");
  const std::string where = "index.html";
  for (auto it = std::sregex_iterator(html.begin() + static_cast<long>(body), html.end(), tag);
       it != std::sregex_iterator(); ++it) {
    // Copied into strings because the match m below points into attributes, which must live as
    // long as m is read.
    const std::string name = (*it)[1], attributes = (*it)[2];
    std::smatch m;
    if (std::regex_search(attributes, m, marked)) {
      // The match position counts from <body, not from the start of the file, so body is added.
      // With body at 100 and a 15-character tag at position 20, the text starts at 135.
      const std::size_t start = body + static_cast<std::size_t>(it->position() + it->length());
      const std::size_t end = html.find('<', start);
      // The next "<" must begin this element's own closing tag. The 3 stands for "</" and ">", so
      // for span 7 characters are compared with "</span>". A child element fails the comparison
      // and is reported.
      if (end == std::string::npos || html.compare(end, name.size() + 3, "</" + name + ">") != 0)
        faults.push_back("marked element " + m[1].str() + " holds more than text");
      else
        found.push_back({m[1], html.substr(start, end - start), where});
    }
    if (std::regex_search(attributes, m, placeholderKey)) {
      // Copied before the next search, which overwrites m.
      const std::string key = m[1];
      if (std::regex_search(attributes, m, placeholder))
        found.push_back({key, m[1], where + " placeholder"});
      else
        faults.push_back("placeholder key " + key + " on an element without a placeholder");
    }
  }
  return found;
}

// Each script of the page, by its path under frontend/src.
std::vector<std::pair<std::string, std::string>> Scripts() {
  std::vector<std::pair<std::string, std::string>> scripts;
  // The order of the files is not fixed, so nothing that uses this list may depend on it.
  for (const auto& entry : fs::recursive_directory_iterator(KESTRIMOR_PAGE_SCRIPTS))
    if (entry.path().extension() == ".ts")
      scripts.emplace_back(fs::relative(entry.path(), KESTRIMOR_PAGE_SCRIPTS).string(),
                           ReadText(entry.path()));
  return scripts;
}

// The matches point into text, so the caller must keep that string alive while reading them; a
// temporary would leave them dangling.
std::vector<std::smatch> Matches(const std::string& text, const std::regex& pattern) {
  return {std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()};
}

// The scripts' `{ key: '…', text: '…' }` pairs (KeyedText in frontend/src/i18n.ts).
std::vector<PageText> ScriptTexts(std::vector<std::string>& faults) {
  // A quote or backslash inside either string prevents a match. Such a pair is not skipped
  // silently: the count below turns it into a fault.
  const std::regex pair(R"re(\{\s*key:\s*'([^'\\]*)',\s*text:\s*'([^'\\]*)'\s*\})re");
  const std::regex anyKey(R"re(\bkey:\s*')re");
  std::vector<PageText> found;
  for (const auto& [where, source] : Scripts()) {
    const auto pairs = Matches(source, pair);
    for (const std::smatch& m : pairs) found.push_back({m[1], m[2], where});
    // Compares the number of key: '…' openings with the pairs understood. Three openings and two
    // pairs mean that one text went unread.
    if (Matches(source, anyKey).size() != pairs.size())
      faults.push_back(where + ": a key: '…' that is not a plain { key, text } pair");
  }
  return found;
}

// The scripts' lookups by name, t('key', 'default'), as key and default.
std::set<std::pair<std::string, std::string>> ScriptLookups() {
  // The word boundary keeps calls whose names merely end in t, such as set(, from counting as
  // lookups. Calls without a plain quoted default are not collected.
  const std::regex lookup(R"re(\bt\(\s*'([^'\\]*)',\s*'([^'\\]*)'\s*\))re");
  // Repeated lookups collapse into one, but the same key with two different defaults stays as two
  // entries, and both get checked.
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& [where, source] : Scripts())
    for (const std::smatch& m : Matches(source, lookup)) found.emplace(m[1], m[2]);
  return found;
}

// The rows of the fallback tables: ['key', 'zh', 'en', 'zh-tw'] inside `ROWS = [ … ];`.
struct FallbackRows {
  std::vector<std::vector<std::string>> rows;
  // Empty after a complete read. Tests check it first, since rows may be partly filled when it is
  // set.
  std::string fault;
};

// Walks the source one token at a time instead of using a regular expression, so anything
// unexpected between the brackets is reported with its offset. row tells the two bracket levels
// apart: it is null between rows and points to the open row inside one.
FallbackRows ReadFallbackRows() {
  const std::string source = ReadText(KESTRIMOR_FALLBACK_TEXTS);
  FallbackRows out;
  const std::size_t rows = source.find("ROWS");
  // A missing ROWS passes its npos on, so the one check below covers both searches.
  std::size_t i = rows == std::string::npos ? rows : source.find("= [", rows);
  if (i == std::string::npos) {
    out.fault = "no ROWS = [ in " KESTRIMOR_FALLBACK_TEXTS;
    return out;
  }
  // Steps over the three characters of "= [", so the next "[" opens a row.
  i += 3;
  std::vector<std::string>* row = nullptr;
  while (i < source.size()) {
    const char c = source[i];
    // Commas are treated like white space, so trailing ones do no harm. The cast is needed because
    // isspace is undefined for negative values, which a byte of UTF-8 text can have as a plain
    // char.
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      ++i;
    } else if (source.compare(i, 2, "//") == 0) {
      // A comment on the last line without a newline gives npos, which ends the loop and is
      // reported as ROWS not being closed.
      i = source.find('\n', i);
    } else if (c == '[' && !row) {
      // The pointer stays valid because no further row is added until this one is closed and row
      // is null again.
      row = &out.rows.emplace_back();
      ++i;
    } else if (c == ']') {
      if (!row) return out;  // the end of ROWS
      row = nullptr;
      ++i;
    } else if (c == '\'' && row) {
      std::string text;
      for (++i; i < source.size() && source[i] != '\''; ++i) {
        // The backslash is dropped and the next character taken as it is, so \' puts a quote into
        // the text instead of ending it.
        if (source[i] == '\\') ++i;
        text += source[i];
      }
      row->push_back(text);
      ++i;
    } else {
      // Also reached by a "[" inside an open row and by a quoted string outside one.
      out.fault = "unexpected '" + std::string(1, c) + "' in ROWS at offset " + std::to_string(i);
      return out;
    }
  }
  // Reached only when the source ends before the bracket that closes ROWS.
  out.fault = "ROWS is not closed";
  return out;
}

std::vector<PageText> AllPageTexts() {
  std::vector<std::string> faults;
  std::vector<PageText> texts = MarkupTexts(faults);
  const std::vector<PageText> scripts = ScriptTexts(faults);
  // These failures do not stop the test, so the texts that could be read are still checked.
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  // Both places hold such texts; finding none means the reading broke, not that all is well.
  EXPECT_FALSE(texts.empty());
  EXPECT_FALSE(scripts.empty());
  texts.insert(texts.end(), scripts.begin(), scripts.end());
  return texts;
}

}  // namespace

// The 102 keys, and 6 more for a finished build (its time, image and saved log).
TEST(LanguageTables, ThreeTablesOf108KeysInRecordOrder) {
  std::vector<std::string> recordKeys;
  for (const LanguageRow& row : LanguageRows()) recordKeys.emplace_back(row.key);
  ASSERT_EQ(recordKeys.size(), 108u);
  // A set drops duplicates, so equal sizes mean that the keys are unique.
  EXPECT_EQ(std::set<std::string>(recordKeys.begin(), recordKeys.end()).size(), recordKeys.size())
      << "a key appears twice";
  App app;
  const ojson all = app.GetLanguageResources();
  EXPECT_EQ(KeysOf(all), (std::vector<std::string>{"en", "zh", "zh-tw"}));
  for (const char* language : kLanguages) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(all.contains(language));
    // Compares lists, not sets: a key out of place fails just as a missing one does.
    EXPECT_EQ(KeysOf(all[language]), recordKeys);
    for (const auto& [key, text] : all[language].items()) EXPECT_TRUE(text.is_string()) << key;
  }
  // The text reaches the page as valid JSON.
  EXPECT_NO_THROW((void)all.dump());
}

TEST(LanguageTables, OnlyTheThirteenTraditionalCardTextsAreEmpty) {
  App app;
  const ojson all = app.GetLanguageResources();
  for (const LanguageRow& row : LanguageRows()) {
    const std::string key(row.key);
    SCOPED_TRACE(key);
    EXPECT_FALSE(all["zh"][key].get<std::string>().empty());
    EXPECT_FALSE(all["en"][key].get<std::string>().empty());
    // Checks both directions: a listed text must be empty, and a text that is not listed must not
    // be.
    EXPECT_EQ(all["zh-tw"][key].get<std::string>().empty(), kEmptyInTraditional.contains(key));
  }
  EXPECT_EQ(all["zh-tw"]["files_selected"], "");
}

TEST(LanguageTables, TellingRows) {
  // Sample rows compared word for word. They include a traditional text left empty,
  // files_selected, and one that speaks of a folder where the other two speak of images.
  struct Row {
    const char *key, *zh, *en, *zhTw;
  } rows[] = {
      {"window_title", "Kestrimor - 系统镜像构建工具", "Kestrimor - System Image Builder",
       "Kestrimor - 系統鏡像構建工具"},
      {"welcome_title", "欢迎使用 Kestrimor", "Welcome to Kestrimor", "歡迎使用 Kestrimor"},
      {"workflow_process_box", "Kestrimor", "Kestrimor", "Kestrimor"},
      {"image_version", "镜像命名", "Image Name", "鏡像命名"},
      {"files_selected", "个文件已选择", "files selected", ""},
      {"logo_description", "选择开机logo图片，支持png、jpg、bmp三种格式，可多选",
       "Select boot logo images, supports png, jpg, bmp formats, multiple selection allowed",
       "選擇一個包含開機logo的目錄，支持png、jpg、bmp三種格式圖片"},
      {"password_error", "密码错误，请重试", "Incorrect password, please try again", "密碼錯誤，請重試"},
      {"image_info", "镜像信息", "Image Information", "鏡像信息"},
      {"no_version_info", "未找到版本信息", "No version information found", "未找到版本信息"},
      {"view_image", "查看镜像", "View Image", "查看鏡像"},
      {"eula_title", "最终用户许可协议", "End User License Agreement", "最終用戶許可協議"},
  };
  App app;
  const ojson all = app.GetLanguageResources();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(all["zh"][row.key], row.zh);
    EXPECT_EQ(all["en"][row.key], row.en);
    EXPECT_EQ(all["zh-tw"][row.key], row.zhTw);
  }
}

// Every text the page shows before the tables arrive (marked in index.html, or a { key, text }
// pair of the scripts) has its key in all three tables, and its words are the simplified
// table's own: otherwise the page would change its wording on load.
TEST(LanguageTables, EveryPageTextIsServedInEveryLanguageInTheMarkupsWords) {
  App app;
  const ojson all = app.GetLanguageResources();
  for (const PageText& text : AllPageTexts()) {
    SCOPED_TRACE(text.where + ": " + text.key);
    // Must be fatal: the lines below index a const table, which is not allowed for a missing key.
    for (const char* language : kLanguages) ASSERT_TRUE(all[language].contains(text.key)) << language;
    EXPECT_EQ(all["zh"][text.key], text.text);
    EXPECT_FALSE(all["en"][text.key].get<std::string>().empty());
  }
}

// A lookup's default shows while the tables lack the text; for a served key it is the simplified
// table's own words, but for the few defaults the page words apart on purpose.
TEST(LanguageTables, EveryScriptLookupHasATableAndTheSimplifiedWords) {
  // Pairs rather than keys are exempt, so a second, different default for one of these keys would
  // still be compared.
  const std::set<std::pair<std::string, std::string>> wordedApart = {
      {"build_running", "构建中，无法切换页面"}, {"clear", "清除"}, {"password_error", "密码错误"}};
  App app;
  // Copies the table out of the temporary result, so it stays valid for the whole test.
  const ojson zh = app.GetLanguageResources()["zh"];
  const FallbackRows fallback = ReadFallbackRows();
  ASSERT_EQ(fallback.fault, "");
  std::set<std::string> fallbackKeys;
  for (const auto& row : fallback.rows) fallbackKeys.insert(row.at(0));
  const auto lookups = ScriptLookups();
  EXPECT_FALSE(lookups.empty());
  for (const auto& lookup : lookups) {
    const auto& [key, fallbackText] = lookup;
    SCOPED_TRACE(key);
    // A key known only to the fallback tables is enough here; its wording cannot be compared with
    // a served text.
    EXPECT_TRUE(zh.contains(key) || fallbackKeys.contains(key)) << "in no table";
    if (zh.contains(key) && !wordedApart.contains(lookup)) {
      EXPECT_EQ(zh[key], fallbackText);
    }
  }
}

TEST(LanguageTables, FallbackTablesHoldEveryKeyInEveryLanguage) {
  const FallbackRows fallback = ReadFallbackRows();
  ASSERT_EQ(fallback.fault, "");
  ASSERT_FALSE(fallback.rows.empty());
  std::set<std::string> keys;
  for (const auto& row : fallback.rows) {
    // The size comes first because row[0] and the columns are read right after it; a short row
    // ends the test.
    ASSERT_EQ(row.size(), 4u) << (row.empty() ? "an empty row" : row[0]);
    SCOPED_TRACE(row[0]);
    EXPECT_TRUE(keys.insert(row[0]).second) << "listed twice";
    // Column 0 is the key, so the texts are columns 1 to 3.
    for (std::size_t column = 1; column < 4; ++column)
      EXPECT_FALSE(row[column].empty()) << kLanguages[column - 1];
  }
}

// Where both have a key, the fallback says what the served table says, but for the texts
// worded apart on purpose, which must then really differ somewhere.
TEST(LanguageTables, FallbackTextsFollowTheServedTables) {
  App app;
  const ojson all = app.GetLanguageResources();
  const FallbackRows fallback = ReadFallbackRows();
  ASSERT_EQ(fallback.fault, "");
  // Gathers the keys that really differ, for comparison with the list of exceptions at the end.
  std::set<std::string> apart;
  for (const auto& row : fallback.rows) {
    // Keys found only in the fallback have nothing to be compared with, and a row without four
    // columns already fails the test above.
    if (row.size() != 4 || !all["zh"].contains(row[0])) continue;
    SCOPED_TRACE(row[0]);
    bool differs = false;
    for (std::size_t column = 1; column < 4; ++column) {
      const bool same = all[kLanguages[column - 1]][row[0]] == row[column];
      differs = differs || !same;
      if (!kFallbackWordedApart.contains(row[0])) {
        EXPECT_TRUE(same) << kLanguages[column - 1];
      }
    }
    // One differing language is enough to count the key as worded apart.
    if (differs) apart.insert(row[0]);
  }
  // Keeps the exception list exact: an entry whose texts have become the same in all three
  // languages fails here and has to be removed from it.
  EXPECT_EQ(apart, kFallbackWordedApart);
}

// Pins down a known difference in meaning between the tables, so that bringing them into line is a
// deliberate change and not an accident.
TEST(LanguageTables, TraditionalTableSpeaksOfFoldersWhereTheOthersSpeakOfFiles) {
  App app;
  const ojson all = app.GetLanguageResources();
  for (const char* key :
       {"logo_description", "driver_description", "package_desc_title", "package_desc_content",
        "logo_desc_title", "logo_desc_content", "driver_desc_title", "driver_desc_content"}) {
    SCOPED_TRACE(key);
    EXPECT_NE(all["zh-tw"][key].get<std::string>().find("目錄"), std::string::npos);
    EXPECT_EQ(all["zh"][key].get<std::string>().find("目录"), std::string::npos);
    // Without its first letter the word is found both as "Directory" and as "directory".
    EXPECT_EQ(all["en"][key].get<std::string>().find("irectory"), std::string::npos);
  }
  for (const char* key :
       {"package_description", "config_description", "config_desc_title", "config_desc_content"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(all["zh-tw"][key].get<std::string>().find("目錄"), std::string::npos);
  }
}

TEST(LanguageTables, TraditionalTableUsesNoSimplifiedCharacters) {
  // Characters whose traditional form differs, as they occur in the simplified table.
  const std::vector<std::string> simplified = {
      "镜", "构", "选", "择", "设", "驱", "动", "脚", "认", "码", "错", "误", "开", "关",
      "启", "协", "议", "请", "输", "权", "状", "态", "进", "览", "径", "继", "续", "复",
      "压", "缩", "础", "说", "将", "换", "统", "会", "没", "员", "试", "终", "户", "页",
      "为", "区", "图", "块", "软", "个", "欢", "这", "个", "执", "载"};
  std::vector<std::pair<std::string, std::string>> texts;
  App app;
  const ojson all = app.GetLanguageResources();
  for (const auto& [key, text] : all["zh-tw"].items()) texts.emplace_back(key, text);
  const FallbackRows fallback = ReadFallbackRows();
  ASSERT_EQ(fallback.fault, "");
  // The last column is the traditional text, so the page's fallback is held to the same rule as
  // the served table.
  for (const auto& row : fallback.rows)
    if (row.size() == 4) texts.emplace_back("fallback " + row[0], row[3]);
  for (const auto& [key, text] : texts)
    for (const std::string& character : simplified)
      EXPECT_EQ(text.find(character), std::string::npos) << key << " holds " << character;
}

// Ties the row list, which other tests use as the source of keys, to what the page is served, text
// by text.
TEST(LanguageTables, RowsAreTheServedTables) {
  App app;
  const ojson all = app.GetLanguageResources();
  ASSERT_EQ(LanguageRows().size(), 108u);
  for (const LanguageRow& row : LanguageRows()) {
    const std::string key(row.key);
    EXPECT_EQ(all["zh"][key], std::string(row.zh));
    EXPECT_EQ(all["en"][key], std::string(row.en));
    EXPECT_EQ(all["zh-tw"][key], std::string(row.zhTw));
  }
}

// A language other than an exact "en" or "zh-tw" gets the simplified text: "fr", "" and "EN" all
// do. A key the back end does not look up gives an empty string, even if the served tables have
// it, as window_title and eula_title show.
TEST(LanguageTables, BackEndLookupRules) {
  struct Case {
    const char *language, *key, *expected;
  } cases[] = {
      {"en", "no_version_info", "No version information found"},
      {"zh", "no_version_info", "未找到版本信息"},
      {"zh-tw", "no_version_info", "未找到版本信息"},
      {"en", "image_info", "Image Information"},
      {"zh-tw", "view_image", "查看鏡像"},
      {"zh", "view_image", "查看镜像"},
      {"fr", "image_info", "镜像信息"},
      {"", "view_image", "查看镜像"},
      {"EN", "no_version_info", "未找到版本信息"},
      {"en", "window_title", ""},
      {"zh", "eula_title", ""},
      {"en", "no_such_key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " / " + c.key);
    EXPECT_EQ(BackEndText(c.key, c.language), c.expected);
  }
}

TEST(LanguageTables, SameTablesWhateverTheCurrentLanguage) {
  App app;
  const ojson first = app.GetLanguageResources();
  // The free function and the method on an App must give the same tables, and comparing ordered
  // JSON makes the order of the keys count as well.
  EXPECT_EQ(LanguageResources(), first);
}
