/*
 * objSvc.h --
 *
 *    The object services: the operations on the product's objects and
 *    services that the tool's commands hand their work to. They are one
 *    table of function pointers (ObjSvc_Get), in the argument and result
 *    shapes the commands use, so that the tool reaches them in one way
 *    whatever implements them. Object names are narrow; a result other
 *    than 0 is success unless an entry says otherwise.
 *
 *    This host's table (objSvc.cpp) is the project's own and answers as
 *    the least the commands need; what it does is not the product's:
 *    - every call is logged at CLILOG_DETAIL as "service operation N(...)"
 *      with its arguments;
 *    - a numbered operation answers 1 and an out flag of 0 unless the
 *      services' key (CLI_OBJSVC_KEY) holds "Answer<N>" / "Flag<N>"
 *      (numbers); the done and flag operations are carried out by the
 *      companion program when the product directory holds it;
 *      the address operation answers "Answer0";
 *    - parameters, pairs and rules are kept in the object's group keys,
 *      the settings record in the value "Record" of the services' key
 *      (fallback writes a zeroed one, update changes nothing; "AnswerSave"
 *      and "AnswerUpdate" of 0 make the save and the update fail);
 *    - the live host address ("LiveHost.<object>"), the state flags
 *      ("State.<object>", bits 1, 2, 4) and the service states ("StateA",
 *      "StateB", "StateC") are values of the services' key;
 *    - the group lists are read from "List.<n>" of the services' key
 *      (empty when it has none);
 *    - the key-security repair gives the key the tool's access list.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* ---- Object group lists ---- */

enum : uint32_t {
   OBJSVC_GROUP_KIND1 = 43982,
   OBJSVC_GROUP_KIND2 = 43983,
   OBJSVC_GROUP_KIND3 = 43984,
   OBJSVC_ITEM_NUMBER1 = 56507,
   OBJSVC_ITEM_NUMBER2 = 56508,
   OBJSVC_ITEM_TEXT = 56509,
};

struct ObjSvcItem {
   ObjSvcItem *next;
   uint32_t kind;
   void *data;   /* a uint16_t, or a narrow string, by kind */
};

struct ObjSvcGroup {
   ObjSvcGroup *next;
   uint32_t kind;
   uint32_t value;
   ObjSvcItem *first;
};

struct ObjSvcList {
   uint32_t header;
   void *unused;
   void (*release)(ObjSvcList *list);   /* frees every part of the list */
   ObjSvcGroup *first;
};

/* ---- Records of the report and handle operations ---- */

struct ObjSvcObjectInfo {
   int32_t flags[4];
};

struct ObjSvcLookup {
   int32_t selector[4];
};

struct ObjSvcHandleSettings {
   uint8_t full;
   uint64_t first;
   uint64_t second;
};

struct ObjSvc {
   /* Addresses */
   int32_t (*liveAddress)(const char *object, char *buffer, uint32_t *length);
   int32_t (*state)(const char *object, int32_t *first, int32_t *second, int32_t *third);
   int32_t (*addressOp)(const char *object, int32_t zero);
   int32_t (*maskToPrefix)(const char *mask);   /* 30 or more: no mask */
   int32_t (*prefixToMask)(int32_t prefix, char *buffer, uint32_t *length);

   /* Settings record */
   int32_t (*recordLoad)(void *buffer, uint32_t size);
   int32_t (*recordSave)(const void *buffer, uint32_t size);
   int32_t (*recordUpdate)(void *buffer, uint32_t size);
   int32_t (*recordFallback)(int32_t one);

   /* First and second service: parameters, pairs, rules, flags, states */
   int32_t (*setParamA)(const char *object, int32_t number, const char *text, uint32_t length);
   int32_t (*getParamA)(const char *object, int32_t number, int32_t selector, char *buffer,
                        uint32_t *length);
   int32_t (*setPairA)(const char *object, const char *key, const char *value);
   int32_t (*enumPairsA)(const char *object, uint32_t index, char *key, uint32_t *keyLength,
                         char *value, uint32_t *valueLength);
   int32_t (*objectFlagA)(const char *object);
   int32_t (*setParamB)(const char *object, int32_t number, const char *text, uint32_t length);
   int32_t (*getParamB)(const char *object, int32_t number, int32_t selector, char *buffer,
                        uint32_t *length);
   int32_t (*setPortB)(const char *object, int32_t protocolFlag, int32_t port, int32_t remove);
   int32_t (*setRuleB)(const char *object, int32_t protocolFlag, int32_t port,
                       const char *address, int32_t port2, const char *text, uint32_t length);
   int32_t (*enumRulesB)(const char *object, int32_t protocolFlag, uint32_t index, int32_t *port,
                         char *address, uint32_t *addressLength, int32_t *port2, char *text,
                         uint32_t *textLength);
   int32_t (*enumPortsB)(const char *object, int32_t protocolFlag, uint32_t index, int32_t *port);
   int32_t (*objectFlagB)(const char *object);
   uint32_t (*serviceState)(int which);   /* 0, 1, 2: the first, second, third service */
   int32_t (*groupList)(int32_t object, ObjSvcList **list);

   /* Registry keys */
   int32_t (*repairKeySecurity)(const char16_t *parentName, void *root, const char16_t *keyPath,
                                const char16_t *keyName, int32_t one);
   int32_t (*release)(const char16_t *keyPath, int32_t flag, int32_t one);

   /* Numbered operations, by their argument shapes */
   int32_t (*op)(int number);                                          /* () */
   int32_t (*opInts)(int number, int32_t a, int32_t b, int32_t c, int argc);
   int32_t (*opFlag)(int number, int32_t a, int32_t b, int32_t c, int32_t d, int argc,
                     int32_t *flag);                                   /* (ints..., flag) */
   int32_t (*opObject)(int number, const char *object, int32_t a, int32_t b, int32_t c,
                       int argc, int32_t *flag);                       /* (object, ints..., flag?) */
   int32_t (*opObjectText)(int number, const char *object, const char16_t *text);
   int32_t (*opObjectPair)(int number, const char *object, const char *second, int32_t on);
   int32_t (*opText)(int number, const char16_t *text);
   void *(*opContext)(void);                                           /* 72 */
   int32_t (*opCall)(const char16_t *first, const char16_t *second, void *context,
                     int32_t *value);                                  /* 73 */
   void (*opRelease)(void *context);                                   /* 74 */
   int32_t (*opSink)(int number, int sink);                            /* 75, 76, 87 */
   void *(*opOpenHandle)(void);                                        /* 79 */
   int32_t (*opApply)(void *handle, const ObjSvcHandleSettings *settings);   /* 80 */
   int32_t (*opRun)(void *handle);                                     /* 81 */
   int32_t (*opCloseHandle)(void *handle);                             /* 82 */
   int32_t (*objectInfo)(const char *object, ObjSvcObjectInfo *info);  /* 84 */
   int32_t (*lookupAdapter)(char *name, ObjSvcLookup *lookup, uint32_t length);   /* 85 */
   int32_t (*check)(void);                                             /* 86 */
};

/* The table in force. */
const ObjSvc *ObjSvc_Get(void);
