// The entry points of the single-sign-on library as the sign-on helper binds them (by name,
// from the library it loads at run time). Every text is UTF-8; every int result is 0 on
// success. Texts the library returns are freed with QDXFree; QDXCopyString copies a text into
// the library's memory for a record that the library frees (QDXProxyInfo_clear).
#pragma once

// In a namespace of their own, so that the service's helper of the same name stays apart;
// the functions keep their C names.
namespace solvane_api {
extern "C" {

typedef struct QDXUserSession {
    char* firstName;
    void* internal;
} QDXUserSession;

// type: 0 HTTP proxy, 3 SOCKS proxy.
typedef struct QDXProxyInfo {
    int type;
    char* host;
    int port;
    char* user;
    char* password;
} QDXProxyInfo;

typedef struct QDXApplication {
    char* identifier;
    char* name;
} QDXApplication;

// A null-terminated array of applications.
typedef struct QDXApplicationArrayContainer {
    QDXApplication** applications;
} QDXApplicationArrayContainer;

int QDXAPIInitialize(void);
void QDXUserSession_init(QDXUserSession* session);
int QDXSetDefaultURL(const char* url);
int QDXSetCACertFile(const char* path);
void QDXProxyInfo_init(QDXProxyInfo* proxy);
char* QDXCopyString(const char* text);
int QDXSetProxyInfo(const QDXProxyInfo* proxy);
void QDXProxyInfo_clear(QDXProxyInfo* proxy);
int QDXLogin(QDXUserSession* session, const char* organisation, const char* reserved,
             const char* clientDescription);
void QDXApplicationArrayContainer_init(QDXApplicationArrayContainer* list);
int QDXGetApplications(QDXUserSession* session, int first, int count, int flags,
                       QDXApplicationArrayContainer* list);
int QDXGetApplicationSAML(QDXUserSession* session, const char* identifier, char** saml);
void QDXApplicationArrayContainer_clear(QDXApplicationArrayContainer* list);
char* QDXGetLastErrorMsg(QDXUserSession* session);
void QDXFree(void* text);
int QDXLogout(QDXUserSession* session);
void QDXUserSession_clear(QDXUserSession* session);

}  // extern "C"
}  // namespace solvane_api
