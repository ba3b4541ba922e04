/*
 * Builds a complete Theme from partly set colour roles, blends two themes, finds the theme in
 * scope and serves the components' fixed labels. Theme::make fills every colour role first, then
 * takes the type scale and component styles from those finished colours. Because of that order,
 * one role the app sets also reaches every text and fill built from it. lerp starts from a copy of
 * whichever theme t is nearer and then blends each colour, text size, text colour and radius.
 * themeOf and componentLabel both read scopes above the given place.
 */
#include "toolkit/ui/theme.h"

#include "toolkit/ui/curves.h"
#include "toolkit/ui/scopes.h"

namespace zivo::ui {

// Each fallback may read only roles set on earlier lines of c. Moving a line above the roles it
// reads would make it read a default-constructed Color instead.
Theme Theme::make(Brightness b, const ColorRoles& r) {
  const bool dark = b == Brightness::dark;
  Theme t;
  t.brightness = b;
  ThemeColors& c = t.colors;
  c.primary = r.primary.value_or(Color::rgb(dark ? 0xD0BCFF : 0x6750A4));
  c.onPrimary = r.onPrimary.value_or(Color::rgb(dark ? 0x381E72 : 0xFFFFFF));
  // The secondary pair falls back to the finished primary pair. Setting only primary in r
  // therefore changes secondary as well.
  c.secondary = r.secondary.value_or(c.primary);
  c.onSecondary = r.onSecondary.value_or(c.onPrimary);
  c.error = r.error.value_or(Color::rgb(dark ? 0xF2B8B5 : 0xB3261E));
  c.onError = r.onError.value_or(Color::rgb(dark ? 0x601410 : 0xFFFFFF));
  c.surface = r.surface.value_or(Color::rgb(dark ? 0x141218 : 0xFEF7FF));
  c.onSurface = r.onSurface.value_or(Color::rgb(dark ? 0xE6E0E9 : 0x1D1B20));
  // The container, variant and outlineVariant roles are blends of surface toward onSurface, with t
  // of 0.08, 0.12 and 0.15. onSurfaceVariant blends the other way, from onSurface toward surface,
  // with t of 0.3.
  c.surfaceContainerHigh = r.surfaceContainerHigh.value_or(lerp(c.surface, c.onSurface, 0.08));
  c.surfaceVariant = r.surfaceVariant.value_or(lerp(c.surface, c.onSurface, 0.12));
  c.onSurfaceVariant = r.onSurfaceVariant.value_or(lerp(c.onSurface, c.surface, 0.3));
  // A field's border falls back to the on-surface colour.
  c.outline = r.outline.value_or(c.onSurface);
  c.outlineVariant = r.outlineVariant.value_or(lerp(c.surface, c.onSurface, 0.15));
  // The inverse pair swaps surface and onSurface, so toasts and tooltips contrast with the surface
  // under them.
  c.inverseSurface = r.inverseSurface.value_or(c.onSurface);
  c.onInverseSurface = r.onInverseSurface.value_or(c.surface);
  c.scrim = r.scrim.value_or(Color::rgb(0x000000));

  // Text colours are copied from the finished roles, so they follow any role the app set. Fields
  // not named here, such as weight on most styles, keep their TextStyle defaults.
  TypeScale& y = t.type;
  y.body = {.family = "Inter", .size = 14, .color = c.onSurface};
  y.button = {.family = "Inter", .size = 14, .weight = 500, .color = c.primary};
  y.dialogTitle = {.family = "Inter", .size = 22, .color = c.onSurface};
  y.tooltip = {.family = "Inter", .size = 12, .color = c.onInverseSurface};
  y.appBarTitle = {.family = "Inter", .size = 17, .weight = 600, .color = c.onSurface};
  y.toast = {.family = "Inter", .size = 14, .color = c.onInverseSurface};
  y.caption = {.family = "Inter", .size = 12, .color = c.onSurfaceVariant};

  // Only colours are assigned here. toastRadius and dialogRadius keep their declared defaults of
  // 14 and 28.
  ComponentStyles& s = t.components;
  s.switchThumbOn = c.onPrimary;
  s.switchThumbOff = c.outline;
  s.switchTrackOn = c.primary;
  s.switchTrackOff = c.surfaceVariant;
  s.toastFill = c.inverseSurface;
  s.dialogFill = c.surfaceContainerHigh;
  s.sheetFill = c.surfaceContainerHigh;
  s.tooltipFill = c.inverseSurface.atOpacity(90);
  s.appBarFill = c.surface;
  s.appBarContent = c.onSurface;
  s.fieldFill = c.surfaceVariant;
  return t;
}

namespace {

// Only size and colour are blended. Every other field, such as family and weight, comes whole from
// a while t < 0.5, and from b from t = 0.5 on.
TextStyle lerpStyle(const TextStyle& a, const TextStyle& b, double t) {
  TextStyle s = t < 0.5 ? a : b;
  s.size = lerp(a.size, b.size, t);
  s.color = lerp(a.color, b.color, t);
  return s;
}

}  // namespace

Theme lerp(const Theme& a, const Theme& b, double t) {
  // m is a copy of the nearer theme, so brightness and any member left out of the tables below
  // switch at t = 0.5 rather than blend. A field added to ThemeColors, TypeScale or
  // ComponentStyles must be added to its table here, or it will switch at t = 0.5 too.
  Theme m = t < 0.5 ? a : b;
  Color ThemeColors::*roles[] = {&ThemeColors::primary,
                                 &ThemeColors::onPrimary,
                                 &ThemeColors::secondary,
                                 &ThemeColors::onSecondary,
                                 &ThemeColors::error,
                                 &ThemeColors::onError,
                                 &ThemeColors::surface,
                                 &ThemeColors::onSurface,
                                 &ThemeColors::surfaceContainerHigh,
                                 &ThemeColors::surfaceVariant,
                                 &ThemeColors::onSurfaceVariant,
                                 &ThemeColors::outline,
                                 &ThemeColors::outlineVariant,
                                 &ThemeColors::inverseSurface,
                                 &ThemeColors::onInverseSurface,
                                 &ThemeColors::scrim};
  for (auto r : roles)
    m.colors.*r = lerp(a.colors.*r, b.colors.*r, t);
  TextStyle TypeScale::*styles[] = {
      &TypeScale::body,        &TypeScale::button, &TypeScale::dialogTitle, &TypeScale::tooltip,
      &TypeScale::appBarTitle, &TypeScale::toast,  &TypeScale::caption};
  for (auto s : styles)
    m.type.*s = lerpStyle(a.type.*s, b.type.*s, t);
  Color ComponentStyles::*cs[] = {&ComponentStyles::switchThumbOn, &ComponentStyles::switchThumbOff,
                                  &ComponentStyles::switchTrackOn, &ComponentStyles::switchTrackOff,
                                  &ComponentStyles::toastFill,     &ComponentStyles::dialogFill,
                                  &ComponentStyles::sheetFill,     &ComponentStyles::tooltipFill,
                                  &ComponentStyles::appBarFill,    &ComponentStyles::appBarContent,
                                  &ComponentStyles::fieldFill};
  for (auto c : cs)
    m.components.*c = lerp(a.components.*c, b.components.*c, t);
  // The radii are doubles, so they cannot go in the Color member table and are blended one by one.
  m.components.toastRadius = lerp(a.components.toastRadius, b.components.toastRadius, t);
  m.components.dialogRadius = lerp(a.components.dialogRadius, b.components.dialogRadius, t);
  return m;
}

// The light default is built once, on the first call, so the reference returned stays valid for
// the life of the program. A null result from ThemeScope::of means no scope lies above the place.
const Theme& themeOf(Place& place) {
  static const Theme light = Theme::make(Brightness::light);
  const Theme* t = ThemeScope<Theme>::of(place);
  return t ? *t : light;
}

namespace {

// The languages of the app's text table, in its order.
constexpr ComponentLabel kLabels[] = {
    {"en", "cancel", "Cancel"},       {"en", "back", "Back"},     {"en", "close", "Close"},
    {"ru", "cancel", "Отмена"},       {"ru", "back", "Назад"},    {"ru", "close", "Закрыть"},
    {"uk", "cancel", "Скасувати"},    {"uk", "back", "Назад"},    {"uk", "close", "Закрити"},
    {"es", "cancel", "Cancelar"},     {"es", "back", "Atrás"},    {"es", "close", "Cerrar"},
    {"pt", "cancel", "Cancelar"},     {"pt", "back", "Voltar"},   {"pt", "close", "Fechar"},
    {"fr", "cancel", "Annuler"},      {"fr", "back", "Retour"},   {"fr", "close", "Fermer"},
    {"de", "cancel", "Abbrechen"},    {"de", "back", "Zurück"},   {"de", "close", "Schließen"},
    {"it", "cancel", "Annulla"},      {"it", "back", "Indietro"}, {"it", "close", "Chiudi"},
    {"pl", "cancel", "Anuluj"},       {"pl", "back", "Wstecz"},   {"pl", "close", "Zamknij"},
    {"tr", "cancel", "İptal"},        {"tr", "back", "Geri"},     {"tr", "close", "Kapat"},
    {"id", "cancel", "Batal"},        {"id", "back", "Kembali"},  {"id", "close", "Tutup"},
    {"vi", "cancel", "Hủy"},          {"vi", "back", "Quay lại"}, {"vi", "close", "Đóng"},
    {"th", "cancel", "ยกเลิก"},        {"th", "back", "ย้อนกลับ"},   {"th", "close", "ปิด"},
    {"ar", "cancel", "إلغاء"},        {"ar", "back", "رجوع"},     {"ar", "close", "إغلاق"},
    {"fa", "cancel", "لغو"},          {"fa", "back", "بازگشت"},   {"fa", "close", "بستن"},
    {"ur", "cancel", "منسوخ کریں"},   {"ur", "back", "واپس"},     {"ur", "close", "بند کریں"},
    {"hi", "cancel", "रद्द करें"},       {"hi", "back", "वापस"},     {"hi", "close", "बंद करें"},
    {"bn", "cancel", "বাতিল"},        {"bn", "back", "ফিরে যান"}, {"bn", "close", "বন্ধ করুন"},
    {"zh", "cancel", "取消"},         {"zh", "back", "返回"},     {"zh", "close", "关闭"},
    {"ja", "cancel", "キャンセル"},   {"ja", "back", "戻る"},     {"ja", "close", "閉じる"},
    {"ko", "cancel", "취소"},         {"ko", "back", "뒤로"},     {"ko", "close", "닫기"},
    {"uz", "cancel", "Bekor qilish"}, {"uz", "back", "Orqaga"},   {"uz", "close", "Yopish"},
};

}  // namespace

// The span views the whole static array, so it never dangles.
std::span<const ComponentLabel> componentLabelTable() {
  return kLabels;
}

// Two linear passes over kLabels look for the id. The first matches the place's language, the
// second English, and if both fail the id itself is returned. For example, "uz" with "back" gives
// "Orqaga", and an unlisted language with "close" gives "Close". With an unknown id the result
// views the caller's own string, so it lives only as long as that string does.
std::string_view componentLabel(Place& place, std::string_view id) {
  const std::string_view language = LocaleScope::of(place);
  for (const ComponentLabel& e : kLabels)
    if (e.language == language && e.id == id)
      return e.text;
  for (const ComponentLabel& e : kLabels)
    if (e.language == "en" && e.id == id)
      return e.text;
  return id;
}

}  // namespace zivo::ui
