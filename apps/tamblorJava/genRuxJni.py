#!/usr/bin/env python3
"""Writes the Java binding's generated sources from its two data files.

genRuxJni.py FUNCTIONS.tsv CONSTANTS.tsv OUTDIR writes, into OUTDIR:
  ruxJniFunctions.cpp  the automation-API wrappers, one entry point per row
  ruxJniConstants.cpp  the constant getters, one entry point per row
  com/pelqar/rux/RuxJNI.java  the Java class with every native declaration
The build then runs javac -h on RuxJNI.java and compiles the C++ sources
against the header it writes, so a wrapper whose C signature differs from
its Java declaration does not build. The generator refuses a name given
twice and checks the totals the binding is known by.
"""
import os
import sys

# Totals of the binding: a data file that drifts from them is refused.
EXPECT_INT, EXPECT_TEXT, EXPECT_ALIAS = 1051, 10, 8
EXPECT_WRAPPERS, EXPECT_JOBS, EXPECT_CALLBACKS = 87, 52, 54

# Handle arguments are any object with RuxHandle's methods (the native side
# looks them up in the argument's own class); results are RuxHandle objects.
JAVA_ARG = {'handle': 'Object', 'string': 'String', 'int': 'int', 'long': 'long',
            'long32': 'long', 'boolean': 'boolean', 'callback': 'Object',
            'outhandle': 'Object', 'outint': 'int[]', 'outbool': 'boolean[]',
            'address': 'long'}
C_ARG = {'handle': 'jobject', 'string': 'jstring', 'int': 'jint', 'long': 'jlong',
         'long32': 'jlong', 'boolean': 'jboolean', 'callback': 'jobject',
         'outhandle': 'jobject', 'outint': 'jintArray', 'outbool': 'jbooleanArray',
         'address': 'jlong'}
JAVA_RESULT = {'job': 'RuxHandle', 'error': 'long', 'void': 'void', 'int': 'int',
               'boolean': 'boolean', 'string': 'String', 'handle': 'RuxHandle', 'long': 'long'}
C_RESULT = {'job': 'jobject', 'error': 'jlong', 'void': 'void', 'int': 'jint',
            'boolean': 'jboolean', 'string': 'jstring', 'handle': 'jobject', 'long': 'jlong'}
ZERO = {'job': 'nullptr', 'error': '0', 'void': '', 'int': '0', 'boolean': 'JNI_FALSE',
        'string': 'nullptr', 'handle': 'nullptr', 'long': '0'}
# The value a property reader stores into, preset to its zero.
READER_LOCAL = {'int': 'int32_t value = 0;', 'string': 'char *value = nullptr;',
                'boolean': 'bool value = false;', 'handle': 'RuxHandle value = RUX_INVALID_HANDLE;',
                'long': 'int64_t value = 0;'}


def fail(message):
    sys.exit('genRuxJni.py: ' + message)


def rows(path):
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if line and not line.startswith('#'):
                yield number, line.split('\t')


def jni_name(method):
    return 'Java_com_pelqar_rux_RuxJNI_' + method.replace('_', '_1')


def read_functions(path):
    functions, seen = [], set()
    for number, cols in rows(path):
        if len(cols) != 5:
            fail('%s:%d: five columns expected' % (path, number))
        method, args, api, result, form = cols
        if method in seen:
            fail('%s:%d: %s given twice' % (path, number, method))
        seen.add(method)
        kinds = [] if args == '-' else args.split(',')
        for k in kinds:
            if k not in C_ARG:
                fail('%s:%d: unknown argument kind %s' % (path, number, k))
        if result not in C_RESULT:
            fail('%s:%d: unknown result kind %s' % (path, number, result))
        functions.append((method, kinds, api, result, form))
    jobs = sum(1 for f in functions if f[3] == 'job')
    callbacks = sum(1 for f in functions if 'callback' in f[1])
    if (len(functions), jobs, callbacks) != (EXPECT_WRAPPERS, EXPECT_JOBS, EXPECT_CALLBACKS):
        fail('%d wrappers, %d jobs, %d with a callback: expected %d, %d, %d' %
             (len(functions), jobs, callbacks, EXPECT_WRAPPERS, EXPECT_JOBS, EXPECT_CALLBACKS))
    return functions


def read_constants(path):
    constants, values = [], {}
    for number, cols in rows(path):
        if len(cols) < 3:
            fail('%s:%d: name, kind and value expected' % (path, number))
        name, kind, value = cols[:3]
        if name in values:
            fail('%s:%d: %s given twice' % (path, number, name))
        if kind == 'int':
            value = int(value)
            if not -2**31 <= value < 2**31:
                fail('%s:%d: %s out of range' % (path, number, name))
        elif kind == 'alias':
            if value not in values or values[value][0] != 'int':
                fail('%s:%d: %s names no integer constant before it' % (path, number, name))
            value = values[value][1]
        elif kind == 'text':
            if any(ord(c) > 127 or c in '"\\' for c in value):
                fail('%s:%d: %s: texts are plain ASCII' % (path, number, name))
        else:
            fail('%s:%d: unknown kind %s' % (path, number, kind))
        values[name] = (kind if kind != 'alias' else 'int', value)
        constants.append((name, kind, value))
    counts = [sum(1 for c in constants if c[1] in kinds)
              for kinds in (('int', 'alias'), ('text',), ('alias',))]
    if counts != [EXPECT_INT, EXPECT_TEXT, EXPECT_ALIAS]:
        fail('%d integer, %d text and %d alias getters: expected %d, %d, %d' %
             tuple(counts + [EXPECT_INT, EXPECT_TEXT, EXPECT_ALIAS]))
    return constants


def wrapper_source(method, kinds, api, result, form):
    # Arguments a picked call leaves out are still converted (and refused) in order.
    picked = set(range(1, len(kinds) + 1))
    if form.startswith('pick:'):
        picked = {int(p) for p in form[5:].split(',') if not p.startswith('=')}
    needs_env = any(k not in ('int', 'long', 'long32', 'boolean', 'address') for k in kinds)
    params = ['JNIEnv *env' if needs_env or result in ('job', 'string', 'handle') else 'JNIEnv *',
              'jclass']
    params += ['%s%s a%d' % ('' if i + 1 in picked or C_ARG[k] in ('jobject', 'jstring') else
                             '[[maybe_unused]] ', C_ARG[k], i + 1) for i, k in enumerate(kinds)]
    zero = ZERO[result]
    ret = 'return %s;' % zero if zero else 'return;'
    body, api_args, after = [], {}, []
    for i, k in enumerate(kinds):
        n = i + 1
        a = 'a%d' % n
        if k == 'handle':
            body.append('RuxHandle h%d;' % n)
            body.append('if (!RuxJNI_HandleArg(env, %s, &h%d)) { %s }' % (a, n, ret))
            api_args[n] = ['h%d' % n]
        elif k == 'string':
            body.append('RuxJNIStringArg s%d(env);' % n)
            body.append('if (!s%d.Take(%s)) { %s }' % (n, a, ret))
            api_args[n] = ['s%d.Text()' % n]
        elif k == 'int':
            api_args[n] = ['(int32_t)%s' % a]
        elif k == 'long':
            api_args[n] = ['(uint64_t)%s' % a]
        elif k == 'long32':
            # Only the low 32 bits reach the API.
            api_args[n] = ['(uint32_t)(uint64_t)%s' % a]
        elif k == 'boolean':
            api_args[n] = ['%s != JNI_FALSE' % a]
        elif k == 'address':
            api_args[n] = ['RuxJNI_Pointer(%s)' % a]
        elif k == 'callback':
            body.append('RuxJNICallback c%d;' % n)
            conv = 'RuxJNI_CallbackArg(env, %s, &c%d)' % (a, n)
            if form == 'cancel':
                # The object's kept reference, else a new one.
                conv = 'RuxJNI_SubscriptionFind(env, h1, a2, %s, &c%d) || %s' % (a, n, conv)
            body.append('if (!(%s)) { %s }' % (conv, ret))
            if form == 'subscribe':
                # Kept before the call: the library may raise an event at once.
                body.append('RuxJNI_SubscriptionKeep(env, h1, a2, &c%d);' % n)
            api_args[n] = ['c%d.proc' % n, 'c%d.clientData' % n]
            if form in ('subscribe', 'cancel'):
                after.append('RuxJNI_Subscription%s(env, &c%d, error);' %
                             ('Done' if form == 'subscribe' else 'Cancelled', n))
        elif k == 'outhandle':
            body.append('if (!RuxJNI_OutHandleCheck(env, %s)) { %s }' % (a, ret))
            body.append('RuxHandle o%d = RUX_INVALID_HANDLE;' % n)
            api_args[n] = ['&o%d' % n]
            after.append('if (!RuxJNI_OutHandleSet(env, %s, o%d)) { %s }' % (a, n, ret))
        elif k in ('outint', 'outbool'):
            body.append('if (!RuxJNI_OutArrayCheck(env, %s)) { %s }' % (a, ret))
            if k == 'outint':
                body.append('int32_t o%d = 0;' % n)
                after.append('RuxJNI_OutIntSet(env, %s, o%d);' % (a, n))
            else:
                body.append('bool o%d = false;' % n)
                after.append('RuxJNI_OutBoolSet(env, %s, o%d);' % (a, n))
            api_args[n] = ['&o%d' % n]
    if form in ('get', 'getnth'):
        # The library stores a value of the property's own type, which a Java
        # caller may not have matched (a 64-bit property read as an int): it
        # goes into a slot that holds the widest value, and the reader's
        # type is taken from its start.
        body.append(READER_LOCAL[result])
        body.append('alignas(8) unsigned char slot[8] = {};')
        lead = ', '.join(x for n in sorted(api_args) for x in api_args[n])
        body.append('%s(%s, slot, (int32_t)RUX_PROPERTY_NONE);' % (api, lead))
        body.append('memcpy(&value, slot, sizeof value);')
        if result == 'string':
            body.append('jstring text = RuxJNI_StringResult(env, value);')
            body.append('if (value != nullptr) { Rux_FreeBuffer(value); }')
            body.append('return text;')
        elif result == 'handle':
            body.append('return RuxJNI_HandleResult(env, value, false);')
        elif result == 'boolean':
            body.append('return value ? JNI_TRUE : JNI_FALSE;')
        else:
            body.append('return value;')
    else:
        if form in ('subscribe', 'cancel') and (kinds[:2] != ['handle', 'int'] or
                                                result != 'error'):
            fail('%s: a %s form takes a handle, an event type and a callback' % (method, form))
        if form in ('direct', 'subscribe', 'cancel'):
            call_args = [x for n in sorted(api_args) for x in api_args[n]]
        elif form == 'list':
            # The id, one zero value and the end of the list.
            if api == 'RuxJob_Wait':
                # The wait stores through the address; what it stores is dropped.
                body.append('int64_t dropped = 0;')
                value = '&dropped'
            else:
                value = '(int64_t)0'
            call_args = [api_args[1][0], api_args[2][0]]
            call = '%s(%s, %s, %s, (int32_t)RUX_PROPERTY_NONE)' % (
                api, call_args[0], call_args[1], value)
            body.append('return (jlong)%s;' % call)
            return sig(method, result, params, body)
        elif form.startswith('pick:'):
            call_args = []
            for p in form[5:].split(','):
                call_args += [p[1:]] if p.startswith('=') else api_args[int(p)]
        else:
            fail('%s: unknown form %s' % (method, form))
        call = '%s(%s)' % (api, ', '.join(call_args))
        if result == 'void':
            body.append(call + ';')
            body += after
        elif result == 'job':
            body.append('RuxHandle job = %s;' % call)
            body.append('return RuxJNI_HandleResult(env, job, true);')
        elif result == 'error':
            body.append('RuxError error = %s;' % call)
            body += after
            body.append('return (jlong)error;')
        elif result == 'string':
            body.append('return RuxJNI_StringResult(env, %s);' % call)
        elif result == 'boolean':
            body.append('return %s ? JNI_TRUE : JNI_FALSE;' % call)
        else:
            body.append('return (%s)%s;' % (C_RESULT[result], call))
    return sig(method, result, params, body)


def sig(method, result, params, body):
    lines = ['JNIEXPORT %s JNICALL' % C_RESULT[result],
             '%s(%s)' % (jni_name(method), ', '.join(params)), '{']
    lines += ['   ' + b for b in body]
    lines.append('}')
    return '\n'.join(lines) + '\n'


HEADER = '''/*
 * %s --
 *
 *    Generated by genRuxJni.py from %s; do not edit.
 */
'''


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    old = None
    if os.path.exists(path):
        with open(path, encoding='utf-8') as f:
            old = f.read()
    if old != text:
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


def main():
    if len(sys.argv) != 4:
        fail('usage: genRuxJni.py FUNCTIONS.tsv CONSTANTS.tsv OUTDIR')
    functions = read_functions(sys.argv[1])
    constants = read_constants(sys.argv[2])
    out = sys.argv[3]

    src = HEADER % ('ruxJniFunctions.cpp', 'ruxFunctions.tsv')
    src += '''#include "com_pelqar_rux_RuxJNI.h"
#include "jniFrame.h"

#include <cstring>

extern "C" {

'''
    src += '\n'.join(wrapper_source(*f) for f in functions)
    src += '\n}  // extern "C"\n'
    write(os.path.join(out, 'ruxJniFunctions.cpp'), src)

    src = HEADER % ('ruxJniConstants.cpp', 'ruxConstants.tsv')
    src += '#include "com_pelqar_rux_RuxJNI.h"\n\nextern "C" {\n\n'
    for name, kind, value in constants:
        if kind == 'text':
            src += ('JNIEXPORT jstring JNICALL\n%s(JNIEnv *env, jclass)\n{\n'
                    '   return env->NewStringUTF("%s");\n}\n\n' % (jni_name(name + '_get'), value))
        else:
            src += ('JNIEXPORT jint JNICALL\n%s(JNIEnv *, jclass)\n{\n'
                    '   return (jint)%dLL;\n}\n\n' % (jni_name(name + '_get'), value))
    src += '}  // extern "C"\n'
    write(os.path.join(out, 'ruxJniConstants.cpp'), src)

    java = ['/*', ' * RuxJNI.java --', ' *',
            ' *    Generated by genRuxJni.py from ruxFunctions.tsv and ruxConstants.tsv;',
            ' *    do not edit. The native half is libtamblorJava.so.', ' */',
            'package com.pelqar.rux;', '', 'public class RuxJNI {']
    for method, kinds, api, result, form in functions:
        args = ', '.join('%s a%d' % (JAVA_ARG[k], i + 1) for i, k in enumerate(kinds))
        java.append('   public static native %s %s(%s);' % (JAVA_RESULT[result], method, args))
    java += ['',
             '   public static native long new_RuxErrorFields();',
             '   public static native void delete_RuxErrorFields(long record);']
    for field in ('error', 'flags', 'extraErrorType', 'extraError'):
        java.append('   public static native void RuxErrorFields_%s_set(long record, long value);'
                    % field)
        java.append('   public static native long RuxErrorFields_%s_get(long record);' % field)
    java.append('')
    for name, kind, value in constants:
        java.append('   public static native %s %s_get();' %
                    ('String' if kind == 'text' else 'int', name))
    java.append('}')
    write(os.path.join(out, 'com', 'pelqar', 'rux', 'RuxJNI.java'), '\n'.join(java) + '\n')


if __name__ == '__main__':
    main()
