/*
 * shortcuts.cpp --
 *
 *    The key bindings of the add-in's named commands: applied while the
 *    menu and the toolbar are built (the user's stored bindings, else the
 *    command's default keys in the environment's global scope) and saved
 *    to the preferences file at disconnection when they differ from the
 *    default. A binding is the scope's name, "::" and the key text; the
 *    controls show the key text. An entry whose only keys are empty
 *    records that the user removed every binding of the command.
 */
#include <vector>

#include "halden/connect.h"
#include "halden/connectInt.h"
#include "halden/prefFileHandler.h"
#include "halden/prefMgr.h"
#include "halden/utils.h"

namespace {

/* Gives the command exactly these bindings. */
HRESULT
PutBindings(Command *command, const std::vector<std::u16string> &bindings)
{
   SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(bindings.size()));
   if (array == nullptr) {
      return E_OUTOFMEMORY;
   }
   for (size_t i = 0; i < bindings.size(); i++) {
      OwnedBstr text(bindings[i]);
      VARIANT v = TextVariant(BSTR(text));
      int32_t index = static_cast<int32_t>(i);
      SafeArrayPutElement(array, &index, &v);   /* copied into the array */
   }
   VARIANT list;
   VariantInit(&list);
   list.vt = VT_ARRAY | VT_VARIANT;
   list.parray = array;
   HRESULT hr = command->put_Bindings(list);
   VariantClear(&list);
   return hr;
}

/* The command's bindings as texts; false when they cannot be read as an array of texts. */
bool
GetBindings(Command *command, std::vector<std::u16string> *bindings)
{
   VARIANT list;
   VariantInit(&list);
   if (FAILED(command->get_Bindings(&list)) || list.vt != (VT_ARRAY | VT_VARIANT) || list.parray == nullptr) {
      VariantClear(&list);
      return false;
   }
   bool texts = true;
   for (uint32_t i = 0; i < list.parray->count; i++) {
      const VARIANT &v = list.parray->data[i];
      texts = texts && v.vt == VT_BSTR;
      if (texts) {
         bindings->push_back(BstrText(v.bstrVal));
      }
   }
   VariantClear(&list);
   return texts;
}

}  // namespace

HRESULT
CConnect::ApplyKeyBinding(BtnData *btn, void *shortcuts, _CommandBarButton *pBtn)
{
   const auto *stored = static_cast<const ShortcutMap *>(shortcuts);
   auto found = stored != nullptr ? stored->find(btn->m_strCmdName.Text()) : ShortcutMap::const_iterator();
   if (stored != nullptr && found != stored->end()) {
      std::vector<std::u16string> bindings;
      for (const std::u16string &keys : found->second) {
         if (!keys.empty()) {
            bindings.push_back(keys);
         }
      }
      if (bindings.empty()) {
         return S_OK;   /* the user removed them all: no default either */
      }
      if (SUCCEEDED(PutBindings(btn->m_pCommand, bindings))) {
         size_t colon = bindings[0].find_last_of(u':');
         OwnedBstr accel(colon == std::u16string::npos ? bindings[0] : bindings[0].substr(colon + 1));
         return HALDEN_CALL_AS(pBtn->put_ShortcutText(BSTR(accel)), "pBtn->put_ShortcutText(ubstr_t(accel))");
      }
      /* The environment refused the stored list: the default binding instead. */
   }
   std::u16string keys = btn->m_strShortcut.Text();
   if (keys.empty()) {
      return S_OK;
   }
   if (SUCCEEDED(PutBindings(btn->m_pCommand, {GetBindingScopeName(static_cast<uint32_t>(m_localeID)) + u"::" + keys}))) {
      pBtn->put_ShortcutText(BSTR(btn->m_strShortcut));
   }
   return S_OK;
}

void
CConnect::SaveKeyBindings()
{
   CPrefMgr *prefs = GetPrefMgr();
   if (prefs == nullptr) {
      return;
   }
   prefs->RemoveAllShortcuts();
   std::u16string scope = GetBindingScopeName(static_cast<uint32_t>(m_localeID));
   for (BtnData &btn : m_Btns) {
      std::vector<std::u16string> bindings;
      if (btn.m_pCommand == nullptr || !GetBindings(btn.m_pCommand, &bindings)) {
         continue;
      }
      std::u16string keys = btn.m_strShortcut.Text();
      bool untouched = keys.empty() ? bindings.empty()
                                    : bindings.size() == 1 && bindings[0] == scope + u"::" + keys;
      if (untouched) {
         continue;
      }
      if (bindings.empty()) {
         prefs->AddShortcut(btn.m_strCmdName.Text(), u"");
      }
      for (const std::u16string &binding : bindings) {
         prefs->AddShortcut(btn.m_strCmdName.Text(), binding);
      }
   }
}
