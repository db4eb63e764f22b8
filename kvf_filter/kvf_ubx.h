// UBX message names ("UBX-NAV-ODO") to the bytes such a frame begins with (sync 0xB5 0x62,
// class, id), from a name table file: "[CLASS number]" headers followed by "ID=number"
// lines; numbers decimal or 0x-hexadecimal; names compared without regard to case; the
// first definition of a name wins. A class or id number 0 (or an unknown name) adds no
// byte, which shortens the prefix.
#pragma once

#include <map>
#include <string>

class kvf_ubx {
public:
    // The process-wide table, loaded from table_path() on first use.
    static kvf_ubx &instance();
    // "/etc/ubx.txt" unless a test pointed it elsewhere.
    static const std::string &table_path();

    kvf_ubx();                                  // loads table_path()
    explicit kvf_ubx(const std::string &path);  // loads `path`

    void add_class(const std::string &name, const std::string &number);
    void add_id(const std::string &class_name, const std::string &id_name, const std::string &number);
    void read_file(const std::string &path);    // a missing or unreadable file loads nothing

    std::string get_class(const std::string &text) const;                       // "" or one byte
    std::string get_id(const std::string &class_text, const std::string &id_text) const;
    std::string ubx_to_str(const std::string &name) const;
    bool is_ubx(const std::string &message, const std::string &class_text, const std::string &id_text) const;

private:
    std::map<std::string, int> classes_;
    std::map<std::string, std::map<std::string, int>> ids_;
};


// Test seam (never exported from the shared library): the table file to load, and drop
// the loaded table so that the next use reads it again.
void kvf_ubx_use_table(const std::string &path);
