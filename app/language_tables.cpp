/*
 * Holds the interface texts in one compile-time array and serves them in three shapes: the raw
 * rows, a JSON object with a table per language, and single texts for the back end. A language is
 * picked by a pointer to one of the row's members, so the same loop body works for each column.
 * The array is constant, so the functions share no changing state and need no lock or call order.
 * A new key needs one row with its three texts, and the row count in the static_assert raised to
 * match, or the build stops.
 */
#include "app/language_tables.h"

#include <array>

namespace kestrimor {

namespace {

// clang-format off
// Each row holds one key's texts side by side: key, "zh", "en", "zh-tw".
constexpr LanguageRow kRows[] = {
    // window titles
    {"window_title", "Kestrimor - 系统镜像构建工具", "Kestrimor - System Image Builder", "Kestrimor - 系統鏡像構建工具"},
    {"execute_window_title", "Kestrimor - 执行构建", "Kestrimor - Run Build", "Kestrimor - 執行構建"},
    {"config_window_title", "Kestrimor - 构建配置", "Kestrimor - Build Configuration", "Kestrimor - 構建配置"},
    // page names and the configuration form
    {"welcome_page", "主页", "Home", "主頁"},
    {"config_page", "配置", "Configure", "配置"},
    {"browse", "浏览", "Browse", "瀏覽"},
    {"select_iso_file", "选择镜像文件", "Select Image File", "選擇鏡像文件"},
    {"iso_path_placeholder", "已选择的完整镜像路径", "Full path of the selected image", "已選擇的完整鏡像路徑"},
    {"version_placeholder", "请输入镜像命名", "Enter a name for the image", "請輸入鏡像命名"},
    {"description_placeholder", "请输入镜像描述", "Enter a description of the image", "請輸入鏡像描述"},
    // build buttons
    {"start_build", "开始构建", "Start Build", "開始構建"},
    {"cancel_build", "取消构建", "Cancel Build", "取消構建"},
    // the four file kinds (the traditional table speaks of a folder for logos and drivers)
    {"package_description",
     "选择需要安装的软件包文件，支持deb、rpm两种格式，可多选",
     "Select package files to install, supports deb and rpm formats, multiple selection allowed",
     "選擇需要安裝的軟件包文件，支持deb、rpm兩種格式，可多選"},
    {"logo_description",
     "选择开机logo图片，支持png、jpg、bmp三种格式，可多选",
     "Select boot logo images, supports png, jpg, bmp formats, multiple selection allowed",
     "選擇一個包含開機logo的目錄，支持png、jpg、bmp三種格式圖片"},
    {"driver_description",
     "选择内核驱动模块文件，仅支持ko格式，可多选",
     "Select kernel driver module files, only ko format is supported, multiple selection allowed",
     "選擇一個包含驅動文件的目錄，僅支持ko格式的模塊驅動"},
    {"config_description",
     "选择扩展脚本，支持sh、run两种格式，可包含系统指令、配置文件、自启动服务等，可多选",
     "Select extension scripts, supports sh and run formats; they can hold system commands, configs and services; multiple selection allowed",
     "選擇擴展腳本，支持sh、run兩種格式，可包含系統指令、配置文件、自啟動服務等，可多選"},
    // welcome page
    {"welcome_title", "欢迎使用 Kestrimor", "Welcome to Kestrimor", "歡迎使用 Kestrimor"},
    {"welcome_description", "这是一个用于创建自定义系统镜像的工具", "A tool for creating customised system images", "這是一個用於創建自定義系統鏡像的工具"},
    {"feature_1", "集成软件包：将deb、rpm软件包安装到镜像中", "Packages: install deb and rpm packages into the image", "集成軟件包：將deb、rpm軟件包安裝到鏡像中"},
    {"feature_2", "定制开机Logo：替换系统默认的开机画面", "Boot logo: replace the default boot screen", "定製開機Logo：替換系統默認的開機畫面"},
    {"feature_3", "集成驱动：将内核驱动模块加入镜像", "Drivers: add kernel driver modules to the image", "集成驅動：將內核驅動模塊加入鏡像"},
    {"feature_4", "扩展脚本：在构建过程中应用自定义配置", "Extension scripts: apply your own configuration during the build", "擴展腳本：在構建過程中應用自定義配置"},
    // build outcome
    {"build_progress", "构建进度", "Build Progress", "構建進度"},
    {"build_success", "构建成功", "Build Succeeded", "構建成功"},
    {"build_failed", "构建失败", "Build Failed", "構建失敗"},
    // generic actions
    {"select_file", "选择文件", "Select File", "選擇文件"},
    {"select_directory", "选择目录", "Select Directory", "選擇目錄"},
    {"clear", "清空", "Clear", "清空"},
    // field and folder labels
    {"iso_file", "镜像文件", "Image File", "鏡像文件"},
    {"package_dir", "软件包目录", "Package Directory", "軟件包目錄"},
    {"logo_dir", "Logo目录", "Logo Directory", "Logo目錄"},
    {"driver_dir", "驱动目录", "Driver Directory", "驅動目錄"},
    {"config_dir", "配置目录", "Config Directory", "配置目錄"},
    // file cards (no traditional texts: the page keeps its own)
    {"package_files", "软件包文件", "Package Files", ""},
    {"logo_files", "Logo文件", "Logo Files", ""},
    {"driver_files", "驱动文件", "Driver Files", ""},
    {"config_files", "扩展脚本", "Extension Scripts", ""},
    {"package_files_placeholder", "未选择软件包文件", "No package files selected", ""},
    {"logo_files_placeholder", "未选择Logo文件", "No logo files selected", ""},
    {"driver_files_placeholder", "未选择驱动文件", "No driver files selected", ""},
    {"config_files_placeholder", "未选择扩展脚本", "No extension scripts selected", ""},
    {"files_selected", "个文件已选择", "files selected", ""},
    {"click_to_select_package", "点击标签空白处选择软件包", "Click an empty part of the card to select packages", ""},
    {"click_to_select_logo", "点击标签空白处选择Logo", "Click an empty part of the card to select logos", ""},
    {"click_to_select_driver", "点击标签空白处选择驱动", "Click an empty part of the card to select drivers", ""},
    {"click_to_select_config", "点击标签空白处选择扩展脚本", "Click an empty part of the card to select extension scripts", ""},
    // image name and field marks
    {"image_version", "镜像命名", "Image Name", "鏡像命名"},
    {"optional", "可选", "Optional", "可選"},
    {"required", "必填", "Required", "必填"},
    // build page
    {"build_page", "构建", "Build", "構建"},
    {"back_to_welcome", "返回主页", "Back to Home", "返回主頁"},
    {"back_to_config", "返回配置", "Back to Configuration", "返回配置"},
    {"continue_to_build", "继续", "Continue", "繼續"},
    {"build_subtitle", "按当前配置构建定制镜像", "Build a custom image from the current configuration", "按當前配置構建定製鏡像"},
    {"config_summary", "配置摘要", "Configuration Summary", "配置摘要"},
    {"build_log", "构建日志", "Build Log", "構建日誌"},
    {"copy", "复制", "Copy", "複製"},
    {"build_running", "构建中...", "Building...", "構建中..."},
    {"not_set", "未设置", "Not set", "未設置"},
    {"start", "开始", "Start", "開始"},
    {"build_status", "构建状态", "Build Status", "構建狀態"},
    {"clear_config", "清空配置", "Clear Configuration", "清空配置"},
    // workflow diagram of the welcome page
    {"workflow_source_box", "原始镜像", "Source Image", "原始鏡像"},
    {"workflow_source_sublabel", "ISO/IMG", "ISO/IMG", "ISO/IMG"},
    {"workflow_process_label", "Kestrimor 加工", "Kestrimor Processing", "Kestrimor 加工"},
    {"workflow_process_box", "Kestrimor", "Kestrimor", "Kestrimor"},
    {"workflow_process_sublabel", "定制加工", "Customisation", "定製加工"},
    {"workflow_feature_package", "软件包", "Packages", "軟件包"},
    {"workflow_feature_logo", "Logo", "Logo", "Logo"},
    {"workflow_feature_driver", "驱动", "Drivers", "驅動"},
    {"workflow_feature_config", "配置", "Config", "配置"},
    {"workflow_repack_label", "重新打包", "Repack", "重新打包"},
    {"workflow_result_box", "定制镜像", "Custom Image", "定製鏡像"},
    {"workflow_result_sublabel", "Custom ISO/IMG", "Custom ISO/IMG", "Custom ISO/IMG"},
    // description dialogs (the traditional table speaks of a folder for packages, logos and drivers)
    {"iso_desc_title", "镜像文件说明", "Image File Description", "鏡像文件說明"},
    {"iso_desc_content",
     "选择需要定制的原始系统镜像，支持iso、img、wic格式以及tar.gz、tgz压缩包。构建将以该镜像为基础生成新的镜像。",
     "Select the original system image to customise; iso, img and wic images and tar.gz or tgz archives are supported. The build makes a new image based on it.",
     "選擇需要定製的原始系統鏡像，支持iso、img、wic格式以及tar.gz、tgz壓縮包。構建將以該鏡像為基礎生成新的鏡像。"},
    {"package_desc_title", "软件包文件说明", "Package Files Description", "軟件包目錄說明"},
    {"package_desc_content",
     "选择需要安装的软件包文件，支持deb、rpm两种格式，可多选。选中的软件包将会被安装到最终的镜像中。",
     "Select the package files to install, supports deb and rpm formats, multiple selection allowed. Selected packages will be installed into the final image.",
     "選擇一個包含軟件包的目錄，支持deb、rpm兩種格式的軟件包。選中的軟件包將會被安裝到最終的鏡像中。"},
    {"logo_desc_title", "Logo文件说明", "Logo Files Description", "Logo目錄說明"},
    {"logo_desc_content",
     "选择开机logo图片，支持png、jpg、bmp三种格式，可多选。选中的logo将替换系统默认的开机画面。",
     "Select boot logo images, supports png, jpg, bmp formats, multiple selection allowed. The selected logo will replace the system default boot screen.",
     "選擇一個包含開機logo的目錄，支持png、jpg、bmp三種格式圖片。選中的logo將替換系統默認的開機畫面。"},
    {"driver_desc_title", "驱动文件说明", "Driver Files Description", "驅動目錄說明"},
    {"driver_desc_content",
     "选择内核驱动模块文件，仅支持ko格式，可多选。选中的驱动将会被集成到镜像中。",
     "Select kernel driver module files, only ko format is supported, multiple selection allowed. Selected drivers will be integrated into the image.",
     "選擇一個包含驅動文件的目錄，僅支持ko格式的模塊驅動。選中的驅動將會被集成到鏡像中。"},
    {"config_desc_title", "扩展脚本说明", "Extension Scripts Description", "擴展腳本說明"},
    {"config_desc_content",
     "选择扩展脚本，支持sh、run两种格式，可多选。脚本可以包含系统指令、配置文件、自启动服务等，将在构建过程中被应用到镜像中。",
     "Select extension scripts, supports sh and run formats, multiple selection allowed. Scripts can hold system commands, configs and services, and are applied to the image during the build.",
     "選擇擴展腳本，支持sh、run兩種格式，可多選。腳本可以包含系統指令、配置文件、自啟動服務等，將在構建過程中被應用到鏡像中。"},
    {"version_desc_title", "镜像命名说明", "Image Name Description", "鏡像命名說明"},
    {"version_desc_content",
     "为构建生成的镜像指定名称（可选），用于区分不同版本的定制镜像。",
     "Give the image that the build makes a name (optional), to tell your custom images apart.",
     "為構建生成的鏡像指定名稱（可選），用於區分不同版本的定製鏡像。"},
    // generic close
    {"close", "关闭", "Close", "關閉"},
    // privilege notices
    {"no_root_permission", "没有root权限，构建需要管理员权限", "No root permission: building needs administrator rights", "沒有root權限，構建需要管理員權限"},
    {"root_auth_title", "需要管理员权限", "Administrator Rights Required", "需要管理員權限"},
    {"root_auth_message", "构建镜像需要root权限，请输入sudo密码以继续", "Building an image needs root rights; enter your sudo password to continue", "構建鏡像需要root權限，請輸入sudo密碼以繼續"},
    // password dialog
    {"password_modal_title", "构建的操作需要获取更高权限", "The build needs higher privileges", "構建的操作需要獲取更高權限"},
    {"password_placeholder", "请输入密码", "Enter password", "請輸入密碼"},
    {"password_confirm", "确认", "Confirm", "確認"},
    {"password_cancel", "取消", "Cancel", "取消"},
    {"password_error", "密码错误，请重试", "Incorrect password, please try again", "密碼錯誤，請重試"},
    // image information
    {"image_info", "镜像信息", "Image Information", "鏡像信息"},
    {"no_version_info", "未找到版本信息", "No version information found", "未找到版本信息"},
    {"view_image", "查看镜像", "View Image", "查看鏡像"},
    // licence agreement
    {"eula_title", "最终用户许可协议", "End User License Agreement", "最終用戶許可協議"},
    {"eula_accept", "同意", "Accept", "同意"},
    {"eula_reject", "不同意", "Decline", "不同意"},
    {"view_eula", "查看许可协议", "View License Agreement", "查看許可協議"},
    // a finished build: its time, image and saved log
    {"output_image", "输出镜像", "Output image", "輸出鏡像"},
    {"show_in_folder", "在文件夹中显示", "Show in folder", "在文件夾中顯示"},
    {"open_log", "打开日志", "Open log", "打開日誌"},
    {"elapsed_time", "用时", "Elapsed", "用時"},
    {"unit_min", "分", "min", "分"},
    {"unit_sec", "秒", "s", "秒"},
};
// clang-format on

// The 102 texts of the page, and 6 for a finished build.
static_assert(std::size(kRows) == 108, "every table has 108 texts");

using Column = std::string_view LanguageRow::*;

// Turns one column of kRows into a JSON object from key to text. The column is a pointer to
// member, so Table(&LanguageRow::en) reads row.en from each row, and its entry for "close" is
// "Close". The ordered JSON type keeps insertion order, which makes row order the order of the
// finished table; plain nlohmann::json would sort the keys by name.
nlohmann::ordered_json Table(Column column) {
  // Starts as {} and not as the null of a default-made value, so the result would be an object
  // even with no rows.
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  // Assigning by key means that a key repeated in kRows would keep its first position but take the
  // later row's text, without an error. Empty texts are stored too: "files_selected" is present in
  // the "zh-tw" table with "" as its value. The ordered object looks keys up one after another, so
  // 108 rows cost up to 0 + 1 + ... + 107 = 5778 key comparisons; that is fine at this size, but
  // it grows with the square of the row count.
  for (const LanguageRow& row : kRows) table[std::string(row.key)] = std::string(row.*column);
  return table;
}

// Codes are compared exactly, case included: "en" picks the English column, while "EN", "en-US"
// and "zh-TW" all fall through to simplified Chinese. A new language needs a member in
// LanguageRow, a branch here and an entry in LanguageResources.
Column ColumnFor(const std::string& language) {
  if (language == "en") return &LanguageRow::en;
  if (language == "zh-tw") return &LanguageRow::zhTw;
  return &LanguageRow::zh;  // "zh", and any code without a table of its own
}

}  // namespace

// The span points straight at kRows, which has static storage, and the views inside the rows point
// at string literals. Both stay valid for the whole run, so a caller may keep them without
// copying.
std::span<const LanguageRow> LanguageRows() { return kRows; }

// Builds all three tables anew on each call and returns them by value, so a caller can change its
// copy without touching the rows or another caller's result. The cost is three passes over kRows
// with a string copy for each key and text.
nlohmann::ordered_json LanguageResources() {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  // These names must match the codes that ColumnFor tests, or the page's tables and the back end's
  // texts would disagree about a language.
  all["en"] = Table(&LanguageRow::en);
  all["zh"] = Table(&LanguageRow::zh);
  // Rows without a traditional text reach the page as "", not as the simplified text; no fallback
  // between columns happens here.
  all["zh-tw"] = Table(&LanguageRow::zhTw);
  return all;
}

// Looks up one text in the column for the language. For example, "view_image" with "en" gives
// "View Image", the same key with "fr" gives the simplified Chinese text, and "close" gives "" in
// any language although kRows has a row for it. A further text for the back end therefore needs
// its key added to the test below as well as a row.
std::string BackEndText(std::string_view key, const std::string& language) {
  // The back end needs only these; any other key answers "".
  if (key != "image_info" && key != "view_image" && key != "no_version_info") return "";
  // Chosen once before the loop, since the language does not change from row to row.
  const Column column = ColumnFor(language);
  // A plain scan that stops at the first row with the key, whereas Table would keep the last text
  // of a repeated key. Keys must stay unique for both to agree.
  for (const LanguageRow& row : kRows)
    if (row.key == key) return std::string(row.*column);
  // Reached only if one of the three accepted keys loses its row; the function needs an answer for
  // that case too.
  return "";
}

}  // namespace kestrimor
