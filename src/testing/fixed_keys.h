#pragma once

// Keys made once with the openssl tool and kept as text, for tests that must show the same bytes
// on every platform (a key generated at test time gives other signatures on every run, and its
// helpers need OpenSSL). Test keys only: they sign nothing that leaves a test.

#include <string_view>

namespace tarvex::testing {

// A 2048-bit RSA key as PKCS#8 DER, in Base64.
inline constexpr std::string_view kFixedRsaPkcs8 =
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQCdeDDABBV8b6KF3lyvov9grrY6Zu4qIX1MbIR5"
    "92HcpotqlxxXv20VlUgxx8CoHSW00iex8SGeX7AGjM6qQ97imnJLTc+p+VmwnVMNXzfUSd8gV7XTUMEKzAHlX/Je"
    "DPp1pTwuu+E+Wi63u/oIFFXCAnSzPsb/kumUv/9LjkibxnL/fgkHvHY6S70yUih9yW7GAjvfZg6d12hU4ZTo4taE"
    "Z/Ndcupv7yqXqgPlwbiqEk97Mq2Ir4blGmlaLdgm7fW2Tj1yn8KAGN6R8tm0Y8ujdRgKG8Lh7ShB2ky8+F2ixKUP"
    "F2b7BmHX2dalihUajeuewdj+6nZpvsOq72IxbeInAgMBAAECggEARTRHKHwi/TcKlA6vaTkXRuRBjdUioj1plaaz"
    "ae7AgXpoFwYmHKIyTKP4wHfrQXbd1WPushMpFTM0ZwyG3ulJEQmTZWji9O5y7l2V3HCWVqPIfaxOano4/Ie/5ZCP"
    "Mao+gGmH03oaeY6krXbdYaOeNM9jfkr+pd9o7Eic6BW1709NSCmSPPlWDLEH1z2+IIp3TjNU8lymlSDiosNZLkoK"
    "fSRalSJLEnd8E0gUcqjcDso6yAh2z+0+3PetMxKdaGXEYknu0q/OhF39nyiNLnSFBbEKX5IetWL0ncpYf15B2kcP"
    "jlnqy53qDF3WK6h9S3gXDiYdYNXPc9dsBiQn3XFngQKBgQDLkidblPabKROmhWGGOr6XOfGHsFlfCkThD+lH5BeZ"
    "Pk5ZkRdnwjdoAi5fuLelHasxEAehx9HjKnNhgZSuH1/HG9Up0zhUbu4x96nasraZ9905q2JTSJFASos3ZKENTAp9"
    "MyORrnzTYOvL3zh1pK3OJ5dm8SwyPwvAA5K88ldcoQKBgQDGBnnWAnJZp14yXnXSQYs5vSP/vKAiRc4CxCS5lVL5"
    "X+v9FbamItMhkzA8UZyjOLnfWFl4gb2igCmvz1ssUE3ps3bGClMHkOL7RX1POR/N1dj3O+VOU2S9tF8mm9BqILbD"
    "CS5BJ0V5rmlV3gbhv+J5hzCZtGfQ/uPdi3N9AQBBxwKBgQCSGmdc92C2o5iS3w/LgsXfS5rpw8ugxoIA9aZ8DlxR"
    "g8I/zj56HY4ee9JEqRJE0zJWmCaiGgOtgn4k8ReAkMvw3yzyQ8Id9y/FdPbXG4SqpJaGGVcMZvy4o8efDf34ySaO"
    "DPHuUMkN/HW/cInZBUQovYmQPG938H/CY84hBd1lgQKBgQCmbC7covXDTxulLSnL6HW/squcc8QIya2XOYy7wzkW"
    "h3znF+aGvWG/J9oz90qzCit7/t5CnpbnCNr//D5dgafZLpA1Y9vf0e5QylfDyvhlnsFXFqliKEfT/tCwu+ZuKswu"
    "IXsUGpMS7ndsSMpz0zXceLdplepiBLUwLdCDT+INZQKBgBb9kRaxkb25hX+r2NMufOSYLjnBPp2muzFvCxkwkSiQ"
    "mJTiRgnn8tG8gyMJl5utaJ/X2QrlQe9ekEzSmiQVVBsSzECkabdb80qJlbwbVtTWCfz+rpSsnj34VxGTjGILIE9r"
    "8hy1vRiFi6sUl8oT86vnDRMu+M4CqMkXpNNC01u5";

// A P-256 key as PKCS#8 DER, in Base64: a well-formed key that is not an RSA key.
inline constexpr std::string_view kFixedEcPkcs8 =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgY4/+SHoIbpES56TSY8iXlTlpR/OTGayhP+E5KGr/"
    "u8qhRANCAAR3ZU38FRddm5fWkvmmZgFxaGA1O7dtkWKL5zU4v9pekBW+QS4TdCLmMKcGauZfzhZD5j8LDZj1QhQn"
    "zy4m+eTw";

// The RSA key's RSASSA-PKCS1-v1_5 SHA-256 signatures over "" and over "abc", in Base64, as
// `openssl dgst -sha256 -sign` wrote them.
inline constexpr std::string_view kFixedRsaSignatureOfEmpty =
    "HxFr9ziAf1oV/eYIk45R1PtBT2zL5S/BsrdGRtBJxNEFoPVyMRMZuyFhvUGzyNiHiayUDGFGA7QT0Ag/FrB9A8ge"
    "n33Z8RnkWveelUi5+0rL2NNox8KUohOsA7sDDFncwJw45YckXsfZcXz1CixfazlMLY+R5/J6C3Vl/Oza6inV+cFd"
    "3G2ujBjr/YH7ofv6n0dJRFFzmfkxSgj5c8SyLkTe03PrYxwIJwoX8yCrdCSoBZrg9sw+UT8gfPFymQO8h+dg4Fvf"
    "K+hp1afQgFXXNBNmxR/vQZZho0ekB7GJFvf91X0Orm6bJY5hGC3zvBWRDX7H81ddb/9l9v7i8Ixqqg==";
inline constexpr std::string_view kFixedRsaSignatureOfAbc =
    "jcEU7mHWdZnz7Gf0sMq8X8HytrNnNnxQJ8tjuDsDkMgHcCceGbaZQEEfH6YONniBNKklcfXLL9ejeKx+tGOmo9gl"
    "ySucTFtc+RsCyvAsU5V9IerbGd7JULwnyWnREzLsdrXTxKcCaFUaI6bNZTP029w+gVcSKvhL62c+1Hg4KSaHvZp9"
    "xDBg/NHJj9hS1ykeUrZ7KzNi3MonU9CF1LIbnXxXjZoZJ/prXG8RhklYVuoIn/rn3iWRRqSK2K0Xo8lGW0fBnJMx"
    "pvTyr03GskSB4qUdVZk9eJi1Qr1Mmb58u+MOVKsWBqBHNnqhmEU7R172eB9VqJoJx8VStWBl8H4c/g==";

// The RSA key in the agent's form: its PKCS#8 DER in an "RSA PRIVATE KEY" block encrypted the
// legacy way under kFixedAgentKeyPassphrase (the AES key derived with the openssl tool's
// `enc -md md5 -S <first 8 bytes of the vector> -P`, the DER encrypted by `openssl enc`).
inline constexpr std::string_view kFixedAgentKeyPassphrase = "0123456789abcdef";
inline constexpr std::string_view kFixedAgentKeyPem =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: AES-256-CBC,4A1F2C7E9B305D86E1C4F0A7325B6D98\n"
    "\n"
    "cSIZkPoKkPAs9wRnRK97oBTausj6cj1LKRZ/Xu74gTSvmGAs4OGh3/yu3611UMw9\n"
    "GqQbqKGSrJ8eeOTecH+G860VSYcEk9+j3dWMf/DKP1fRjSoCY/blGeDA0my7HMqA\n"
    "9htvxEwcjiOr8KKVRirAdlLXZmQjQGc8iWsUErmsB0CsSjNH8dpzoezx+dbfG8Ax\n"
    "JJaYOG782PiQ3kGFfw0BzuA80aFYSue8CoaVJdsBGEndEzLEuhsdqtdKAqRgjgEe\n"
    "y/WXbkH1041u31DSETLqqSkdAaupGKtn79kZ9IYGWanv6ajk8hB2t+iiEjV2nrlq\n"
    "NUXNpqmqVMfy9vDgX0eAdZtLjPM1NBQ8J7+U6NCmf0taK/EngVj0g9Yj1lCtBvSg\n"
    "lW+9imvK4vkUWWf8SWp7mNjZoq4VVtkutgFTMVEVGNmA4/DTQCdW1CeFwIV/LqqJ\n"
    "k14rCROTjX+ZiEUto+zEjZlps95QWYGja5UzvoN0oE5R8AhjjBSMZK4EvUPy3K1z\n"
    "C6qfCHottGF8zgaxqqM3r5Crnb5qJx9mOzWlVMBNcJXATrzrO4FrymF3uh1HzWKp\n"
    "Dl8UkyQ23BMBmSweCl+RzSUyoYch73beJ39E8yvu5rrQMhvvYo1Xl9m2fdrNoAl4\n"
    "Eipd2UAr1YQmwInlBWGMrvB0in9MtKeD92pL8JzAbYqEODEtBexAE6eZEhJaf7Jh\n"
    "ah2OVPAO9OhVbsQ+MwtGLPFfVVod5gBWEPXZKq+90j9dIF1Ml4YvBcYouqNtFQ6U\n"
    "VtdLE93S20+LaTxdpAEjPD+gyFZ4NpZPxTgZuAyKW56hLWebX0aJoj+tIHW98Z5U\n"
    "WWGXSzy3evnJgXuMAHBAf1ai0kL3zUUNGGg3xZDIZxF/f0bnLaOTGl92bjmW+Stn\n"
    "KGM6EGBwY2zv2VgxwpGPipe8IMcgTZ/AYbTJTB9jokrH45jBm6nyo6c5XAgacWnE\n"
    "cxg5g9tjF++H9z8aTY+nqMqx5VxqyJ1lRqWlt7y4nzxKTj3oTSmqshIK4qvdW8BX\n"
    "rNmELt4fLFopaT8PUT7wxHu6seqYgJ1hXjT2rUKKbVAfWL5+dyhMqLx6f0Q0FJKQ\n"
    "ijphuL3/baYJcthhVXsAwW9ZRGjkKLpJnuRgW1Jo14DCoi4BKltW7kj6bfh2b/gR\n"
    "ETgMhmc322qcwmaiabzcaOQClppDUwR/G7ckrVqlUDXI0XVLrQU5gpDliZotgotW\n"
    "LPkQIEfd3UlETAaEawSJHn6tGJbga+iZwM+Bv67DCcTWCJ5RAaW6NlVmZ4KMaSil\n"
    "ZsiWjLQCeiMGIRGrF+7elA+xC16EWNYyE5/MR7H6vEf8IFUCULMa2oayQSGOnkdl\n"
    "cRoin0ykgc/RPKhH+MN0T0yM7ADrRYEWN8kIQdgN3rrwxBNpTxfVKdwxOhO1RK/G\n"
    "ZVv6dtwj9dHoCAQaxOIXPFJ/QgkmKwCPh3w25HABbJICoC1k8MqklPo7O7upDYsC\n"
    "XEmHt3Ee4et+n8m77tx3KTpRktTwf/z7B2CWLIObLSr4J8N+MCSdMnik5+PdIZmn\n"
    "WwI9wgahsV355BPa2y3XfEGr3QkrpQVrs8HN1jfdgmdxQrytQyImQWG5jcN5OnCj\n"
    "0Z4Yrrf4QNw2I/IF+C9xEAhWBznoQvPIQFWmAoLa1cY=\n"
    "-----END RSA PRIVATE KEY-----\n";

}  // namespace tarvex::testing
