// sample web client, revision 1
console.log("sample server 7.1");
