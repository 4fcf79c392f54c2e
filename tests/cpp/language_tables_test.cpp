#include "app/language_tables.h"

#include <gtest/gtest.h>

#include <set>

#include "app/app.h"

using namespace kestrimor;
using ojson = nlohmann::ordered_json;

namespace {

// The record order, as the page receives it.
const std::vector<std::string> kKeys = {
    "window_title",
    "execute_window_title",
    "config_window_title",
    "welcome_page",
    "config_page",
    "browse",
    "select_iso_file",
    "iso_path_placeholder",
    "version_placeholder",
    "description_placeholder",
    "start_build",
    "cancel_build",
    "package_description",
    "logo_description",
    "driver_description",
    "config_description",
    "welcome_title",
    "welcome_description",
    "feature_1",
    "feature_2",
    "feature_3",
    "feature_4",
    "build_progress",
    "build_success",
    "build_failed",
    "select_file",
    "select_directory",
    "clear",
    "iso_file",
    "package_dir",
    "logo_dir",
    "driver_dir",
    "config_dir",
    "package_files",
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
    "click_to_select_config",
    "image_version",
    "optional",
    "required",
    "build_page",
    "back_to_welcome",
    "back_to_config",
    "continue_to_build",
    "build_subtitle",
    "config_summary",
    "build_log",
    "copy",
    "build_running",
    "not_set",
    "start",
    "build_status",
    "clear_config",
    "workflow_source_box",
    "workflow_source_sublabel",
    "workflow_process_label",
    "workflow_process_box",
    "workflow_process_sublabel",
    "workflow_feature_package",
    "workflow_feature_logo",
    "workflow_feature_driver",
    "workflow_feature_config",
    "workflow_repack_label",
    "workflow_result_box",
    "workflow_result_sublabel",
    "iso_desc_title",
    "iso_desc_content",
    "package_desc_title",
    "package_desc_content",
    "logo_desc_title",
    "logo_desc_content",
    "driver_desc_title",
    "driver_desc_content",
    "config_desc_title",
    "config_desc_content",
    "version_desc_title",
    "version_desc_content",
    "close",
    "no_root_permission",
    "root_auth_title",
    "root_auth_message",
    "password_modal_title",
    "password_placeholder",
    "password_confirm",
    "password_cancel",
    "password_error",
    "image_info",
    "no_version_info",
    "view_image",
    "eula_title",
    "eula_accept",
    "eula_reject",
    "view_eula",
};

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

std::vector<std::string> KeysOf(const ojson& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table.items()) keys.push_back(key);
  return keys;
}

}  // namespace

TEST(LanguageTables, ThreeTablesOf102KeysInRecordOrder) {
  ASSERT_EQ(kKeys.size(), 102u);
  App app;
  const ojson all = app.GetLanguageResources();
  EXPECT_EQ(KeysOf(all), (std::vector<std::string>{"en", "zh", "zh-tw"}));
  for (const char* language : {"en", "zh", "zh-tw"}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(all.contains(language));
    EXPECT_EQ(KeysOf(all[language]), kKeys);
    for (const auto& [key, text] : all[language].items()) EXPECT_TRUE(text.is_string()) << key;
  }
  // The text reaches the page as valid JSON.
  EXPECT_NO_THROW((void)all.dump());
}

TEST(LanguageTables, OnlyTheThirteenTraditionalCardTextsAreEmpty) {
  App app;
  const ojson all = app.GetLanguageResources();
  for (const std::string& key : kKeys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(all["zh"][key].get<std::string>().empty());
    EXPECT_FALSE(all["en"][key].get<std::string>().empty());
    EXPECT_EQ(all["zh-tw"][key].get<std::string>().empty(), kEmptyInTraditional.contains(key));
  }
  EXPECT_EQ(all["zh-tw"]["files_selected"], "");
}

TEST(LanguageTables, TellingRows) {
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

// The page's markup shows these simplified texts until the tables arrive; the
// table must say the same, or the page would change its wording on load.
TEST(LanguageTables, SimplifiedTextsMatchThePageMarkup) {
  const std::pair<const char*, const char*> markup[] = {
      {"welcome_page", "主页"},
      {"config_page", "配置"},
      {"build_page", "构建"},
      {"start", "开始"},
      {"view_eula", "查看许可协议"},
      {"welcome_title", "欢迎使用 Kestrimor"},
      {"welcome_description", "这是一个用于创建自定义系统镜像的工具"},
      {"workflow_source_box", "原始镜像"},
      {"workflow_source_sublabel", "ISO/IMG"},
      {"workflow_process_label", "Kestrimor 加工"},
      {"workflow_process_box", "Kestrimor"},
      {"workflow_process_sublabel", "定制加工"},
      {"workflow_feature_package", "软件包"},
      {"workflow_feature_logo", "Logo"},
      {"workflow_feature_driver", "驱动"},
      {"workflow_feature_config", "配置"},
      {"workflow_repack_label", "重新打包"},
      {"workflow_result_box", "定制镜像"},
      {"workflow_result_sublabel", "Custom ISO/IMG"},
      {"iso_file", "镜像文件"},
      {"package_files", "软件包文件"},
      {"logo_files", "Logo文件"},
      {"driver_files", "驱动文件"},
      {"config_files", "扩展脚本"},
      {"click_to_select_package", "点击标签空白处选择软件包"},
      {"click_to_select_logo", "点击标签空白处选择Logo"},
      {"click_to_select_driver", "点击标签空白处选择驱动"},
      {"click_to_select_config", "点击标签空白处选择扩展脚本"},
      {"view_image", "查看镜像"},
      {"required", "必填"},
      {"iso_path_placeholder", "已选择的完整镜像路径"},
      {"image_version", "镜像命名"},
      {"optional", "可选"},
      {"version_placeholder", "请输入镜像命名"},
      {"back_to_welcome", "返回主页"},
      {"clear_config", "清空配置"},
      {"continue_to_build", "继续"},
      {"build_status", "构建状态"},
      {"build_running", "构建中..."},
      {"cancel_build", "取消构建"},
      {"build_progress", "构建进度"},
      {"build_log", "构建日志"},
      {"back_to_config", "返回配置"},
      {"start_build", "开始构建"},
      {"build_success", "构建成功"},
      {"build_failed", "构建失败"},
      {"copy", "复制"},
      {"close", "关闭"},
      {"image_info", "镜像信息"},
      {"eula_title", "最终用户许可协议"},
      {"eula_accept", "同意"},
      {"eula_reject", "不同意"},
      {"password_modal_title", "构建的操作需要获取更高权限"},
      {"password_placeholder", "请输入密码"},
      {"password_confirm", "确认"},
      {"password_cancel", "取消"},
  };
  App app;
  const ojson zh = app.GetLanguageResources()["zh"];
  for (const auto& [key, text] : markup) EXPECT_EQ(zh[key], text) << key;
}

TEST(LanguageTables, TraditionalTableSpeaksOfFoldersWhereTheOthersSpeakOfFiles) {
  App app;
  const ojson all = app.GetLanguageResources();
  for (const char* key :
       {"logo_description", "driver_description", "package_desc_title", "package_desc_content",
        "logo_desc_title", "logo_desc_content", "driver_desc_title", "driver_desc_content"}) {
    SCOPED_TRACE(key);
    EXPECT_NE(all["zh-tw"][key].get<std::string>().find("目錄"), std::string::npos);
    EXPECT_EQ(all["zh"][key].get<std::string>().find("目录"), std::string::npos);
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
  App app;
  const ojson traditional = app.GetLanguageResources()["zh-tw"];
  for (const auto& [key, text] : traditional.items())
    for (const std::string& character : simplified)
      EXPECT_EQ(text.get<std::string>().find(character), std::string::npos) << key << " holds " << character;
}

TEST(LanguageTables, RowsAreTheServedTables) {
  App app;
  const ojson all = app.GetLanguageResources();
  ASSERT_EQ(LanguageRows().size(), 102u);
  for (const LanguageRow& row : LanguageRows()) {
    const std::string key(row.key);
    EXPECT_EQ(all["zh"][key], std::string(row.zh));
    EXPECT_EQ(all["en"][key], std::string(row.en));
    EXPECT_EQ(all["zh-tw"][key], std::string(row.zhTw));
  }
}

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
  EXPECT_EQ(LanguageResources(), first);
}
